#!/bin/bash
# Boots an ARM build of the project on a real kernel of its ABI (Debian's armhf
# kernel under qemu-system-arm for the armhf build, its arm64 kernel under
# qemu-system-aarch64 for the arm64 build) and runs the test list there, or
# one command given by hand.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: tools/arm-vm.sh [--extra DIR] [--also ARMHF_BUILD] [BUILD_DIR]
       tools/arm-vm.sh [--extra DIR] [--also ARMHF_BUILD] --run 'COMMAND' [BUILD_DIR]

Boots the kernel of the build's ABI: for an armhf build (the default,
build/armhf), Debian's armhf kernel in qemu-system-arm (virt machine,
Cortex-A15); for an arm64 build, Debian's arm64 kernel in qemu-system-aarch64
(virt machine, Cortex-A53), which runs 32-bit programs too. No network; the
Binder driver loaded, a real cpufreq-dt policy on CPU 0, proc, sysfs,
debugfs, devtmpfs and a tmpfs /tmp mounted, Debian's dbus-daemon of that ABI
in /usr/bin for the agent's tests, and its strace for the fault stage. The
build is copied to /vantor in the guest (/vantor64 on the 64-bit kernel,
/vantor a link to it), in its own layout; the build folder's own path is a
link to it there, so paths built into the programs hold, and LD_LIBRARY_PATH
holds its lib folder.

Without --run, runs each test of the build's share/guest-tests.list (written
by CMake from the tests that declare the guest as a place they run) in
/vantor and
prints PASS NAME (N s) / FAIL NAME (exit N) with the failing test's output; exits
0 only when the guest reports at least one pass and no failure. Files the
tests leave in the guest's /tmp/logs (FAULTS_LOG_DIR there) are copied to
ARM_VM_LOGS.

--run 'COMMAND'  boots, runs that one shell command line in /vantor, prints
                 its output (stdout and stderr together) and exits with its
                 status (125 when the guest ended first, e.g. killed at
                 ARM_VM_TIMEOUT). This is the way to try an armhf program on
                 the real kernel (Binder driver, cpufreq governors) by hand.
--extra DIR      copies the contents of DIR into the guest's /vantor too,
                 e.g. an extra test program in DIR/tests (same as ARM_VM_EXTRA).
--also ARMHF_BUILD
                 on the 64-bit kernel: the armhf build too, at /vantor32 (its
                 build path a link to it), with the 32-bit runtime. Without
                 --run and ARM_VM_TESTS, the guest then also runs that build's
                 share/guest-compat.list in /vantor32 (named armhf/NAME), and
                 both builds' share/guest-mixed.list (named mixed64/NAME and
                 mixed32/NAME): 32-bit and 64-bit programs on one driver.

Environment:
  ARM_VM_DIR           work folder: package cache, initramfs, console.log
                       (default build/arm-vm in the repository, build/arm64-vm
                       for an arm64 build)
  ARM_VM_EXTRA         as --extra
  ARM_VM_LOGS          where the guest's /tmp/logs files go (default build/logs
                       in the repository)
  ARM_VM_TESTS         test lists to run, separated by ":" (default
                       share/guest-tests.list of the build): a test a line,
                       its name, blanks, then the shell command line; blank
                       and # lines are skipped
  ARM_VM_TIMEOUT       seconds before a guest that hangs is killed (default 300)
  ARM_VM_TEST_TIMEOUT  seconds one test or --run command may take (default 120)

The kernel, busybox, strace and dbus-daemon (with the libraries it needs that the
host's multiarch install lacks) are fetched with apt-get download into
ARM_VM_DEBS/ABI (default ~/.cache/vantor/arm-vm-debs/armhf or arm64, shared
by every checkout) and unpacked in ARM_VM_DIR/cache, never installed; delete
those folders to fetch anew. The full console log of the last boot is in ARM_VM_DIR/console.log.
EOF
}

SELF=$(realpath "$0")
REPO=$(cd "$(dirname "$SELF")/.." && pwd)
PIECES=$REPO/tools/arm-vm
EXTRA=${ARM_VM_EXTRA:-}
ALSO=
TEST_LIST=${ARM_VM_TESTS:-}
LOG_DIR=${ARM_VM_LOGS:-$REPO/build/logs}
HOST_BOUND=${ARM_VM_TIMEOUT:-300}
TEST_BOUND=${ARM_VM_TEST_TIMEOUT:-120}
MODE=list
COMMAND=
BUILD=build/armhf

# The guest's message bus for the agent's tests: Debian's dbus-daemon of the
# guest's ABI and the libraries it needs that the host's multiarch install
# lacks (it is not multi-arch, so it is never installed on the host).
BUS_PACKAGES=(dbus-daemon libexpat1 libselinux1 libpcre2-8-0 libaudit1 libcap-ng0 libapparmor1)
# Loaded in the guest, each after the modules it depends on.
MODULES=(binder_linux cpufreq-dt cpufreq_ondemand)
# The crypto self-tests would take a few seconds of every boot.
KERNEL_ARGS="console=ttyAMA0 panic=-1 quiet loglevel=3 cryptomgr.notests rdinit=/init"

# The guest's machine and packages for the build's ABI (the ELF class of its
# service program). The device tree is dumped from the same machine options.
set_abi() {
    case "$(elf_abi "$BUILD/bin/service")" in
    armhf)
        ABI=armhf QEMU=qemu-system-arm KERNEL_PACKAGE=linux-image-armmp HOME_DIR=/vantor
        MACHINE=(-M virt -cpu cortex-a15 -smp 1 -m 512 -nic none)
        ;;
    arm64)
        # /vantor64, with /vantor a link to it, beside the 32-bit /vantor32.
        ABI=arm64 QEMU=qemu-system-aarch64 KERNEL_PACKAGE=linux-image-arm64 HOME_DIR=/vantor64
        MACHINE=(-M virt -cpu cortex-a53 -smp 1 -m 512 -nic none)
        ;;
    *) die "$BUILD/bin/service is no ARM program of 32 or 64 bits: run make armhf or make arm64" ;;
    esac
    VM_DIR=${ARM_VM_DIR:-$REPO/build/$([ "$ABI" = armhf ] && echo arm-vm || echo arm64-vm)}
    CACHE=$VM_DIR/cache
    DEBS=${ARM_VM_DEBS:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/vantor/arm-vm-debs}/$ABI
    # Searched after the host's multiarch folders, for the fetched packages' libraries.
    CACHE_LIB_DIRS=("$CACHE/root/lib/$(triple "$ABI")" "$CACHE/root/usr/lib/$(triple "$ABI")")
}

triple() { if [ "$1" = arm64 ]; then echo aarch64-linux-gnu; else echo arm-linux-gnueabihf; fi; }
loader_of() { if [ "$1" = arm64 ]; then echo ld-linux-aarch64.so.1; else echo ld-linux-armhf.so.3; fi; }
# The ABI of an ARM ELF file, from its class; empty for any other file.
elf_abi() {
    [ -f "$1" ] && is_elf "$1" || return 0
    case "$(od -An -j4 -N1 -tu1 "$1" | tr -d ' ')" in 1) echo armhf ;; 2) echo arm64 ;; esac
}

note() { echo "arm-vm: $*" >&2; }
die() {
    note "$*"
    exit 1
}

parse_args() {
    while [ $# -gt 0 ]; do
        case "$1" in
        -h | --help) usage && exit 0 ;;
        --run)
            [ $# -ge 2 ] || die "--run needs a command line"
            MODE=run COMMAND=$2
            shift
            ;;
        --extra)
            [ $# -ge 2 ] || die "--extra needs a folder"
            EXTRA=$2
            shift
            ;;
        --also)
            [ $# -ge 2 ] || die "--also needs the armhf build folder"
            ALSO=$2
            shift
            ;;
        -*) usage >&2 && exit 2 ;;
        *) BUILD=$1 ;;
        esac
        shift
    done
    [ -d "$BUILD/tests" ] || die "$BUILD holds no ARM build (no tests folder): run make armhf"
    # Absolute and without "..", as CMake spells the folder in the paths it
    # builds into the programs.
    BUILD=$(cd "$BUILD" && pwd)
    set_abi
    if [ -n "$ALSO" ]; then
        [ "$ABI" = arm64 ] || die "--also needs the 64-bit kernel: an arm64 build"
        [ -d "$ALSO/tests" ] && [ "$(elf_abi "$ALSO/bin/service")" = armhf ] ||
            die "$ALSO holds no armhf build: run make armhf"
        ALSO=$(cd "$ALSO" && pwd)
    fi
    [ -z "$EXTRA" ] || [ -d "$EXTRA" ] || die "extra folder $EXTRA does not exist"
    TEST_LIST=${TEST_LIST:-$BUILD/share/guest-tests.list}
    local list
    IFS=: read -r -a TEST_LISTS <<<"$TEST_LIST"
    for list in "${TEST_LISTS[@]}"; do [ -f "$list" ] || die "no test list $list"; done
    [[ "$HOST_BOUND" =~ ^[1-9][0-9]*$ ]] || die "ARM_VM_TIMEOUT is not a number of seconds"
    [[ "$TEST_BOUND" =~ ^[1-9][0-9]*$ ]] || die "ARM_VM_TEST_TIMEOUT is not a number of seconds"
    local tool
    for tool in "$QEMU" dtc cpio readelf "$(triple "$ABI")-objcopy" "$(triple "$ABI")-strip" \
        ${ALSO:+arm-linux-gnueabihf-strip} apt-get dpkg-deb; do
        command -v "$tool" >/dev/null || die "$tool is missing: run tools/install-deps.sh"
    done
}

# Downloads the current kernel (the versioned package the meta package points
# at), busybox and the bus packages into $DEBS; false on any failure.
download_packages() {
    local kernel
    kernel=$(apt-cache depends "$KERNEL_PACKAGE:$ABI" 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
    if [ -z "$kernel" ]; then
        echo "apt knows no $KERNEL_PACKAGE:$ABI ($ABI added, lists updated?)" >>"$CACHE/fetch.log"
        return 1
    fi
    (cd "$DEBS" && apt-get download "$KERNEL_PACKAGE:$ABI" "$kernel" "busybox-static:$ABI" \
        "strace:$ABI" "${BUS_PACKAGES[@]/%/:$ABI}") >>"$CACHE/fetch.log" 2>&1
}

# Downloads the kernel (the versioned package the meta package points at),
# busybox, strace and the bus packages into $DEBS, once for each list of
# packages (kept in its "fetched" mark), and unpacks them into the cache,
# once for each list (the "unpacked" mark).
fetch_packages() {
    local wanted="$KERNEL_PACKAGE busybox-static strace ${BUS_PACKAGES[*]}"
    [ "$(cat "$CACHE/unpacked" 2>/dev/null)" = "$wanted" ] && return 0
    rm -rf "$CACHE" && mkdir -p "$CACHE/root"
    if [ "$(cat "$DEBS/fetched" 2>/dev/null)" != "$wanted" ]; then
        note "fetching $wanted ($ABI) into $DEBS"
        # Checkouts share the folder: one download at a time.
        mkdir -p "${DEBS%/*}" || die "cannot make ${DEBS%/*} (ARM_VM_DEBS)"
        exec 8>"$DEBS.lock"
        flock 8
        rm -rf "$DEBS" && mkdir -p "$DEBS" || die "cannot make $DEBS (ARM_VM_DEBS)"
        # Package lists older than the archive name versions it no longer
        # holds: as root, refresh them once and try again.
        if ! download_packages; then
            [ "$(id -u)" -eq 0 ] || die "apt-get download failed; see $CACHE/fetch.log"
            note "refreshing the package lists (apt-get update) and trying again"
            apt-get update -q >>"$CACHE/fetch.log" 2>&1 || true
            rm -f "$DEBS"/*.deb
            download_packages || die "apt-get download failed; see $CACHE/fetch.log"
        fi
        echo "$wanted" >"$DEBS/fetched"
        exec 8>&-
    fi
    local deb
    for deb in "$DEBS"/*.deb; do dpkg-deb -x "$deb" "$CACHE/root"; done
    echo "$wanted" >"$CACHE/unpacked"
}

# Sets KERNEL_IMAGE and MODULE_DIR from the unpacked kernel package.
find_kernel() {
    KERNEL_IMAGE=$(find "$CACHE/root/boot" -name 'vmlinuz-*' -print -quit 2>/dev/null || true)
    MODULE_DIR=$(find "$CACHE/root/lib/modules" -mindepth 1 -maxdepth 1 -print -quit 2>/dev/null ||
        true)
    if [ -z "$KERNEL_IMAGE" ] || [ -z "$MODULE_DIR" ]; then
        die "no kernel in $CACHE: delete that folder to fetch again"
    fi
}

# The dependencies a module names in its .modinfo section (the package ships
# no modules.dep: depmod makes it on install).
module_depends() {
    "$(triple "$ABI")-objcopy" -O binary -j .modinfo "$1" /dev/stdout | tr '\0' '\n' |
        sed -n 's/^depends=//p' | tr ',' '\n'
}

# Prints the module files to load for $@, dependencies first, each once.
module_order() {
    local name file
    for name in "$@"; do
        file=$(find "$MODULE_DIR/kernel" \( -name "$name.ko" -o -name "${name//_/-}.ko" \
            -o -name "${name//-/_}.ko" \) -print -quit)
        [ -n "$file" ] || die "no module $name in $MODULE_DIR"
        grep -qxF "$file" "$VM_DIR/modules.seen" 2>/dev/null && continue
        echo "$file" >>"$VM_DIR/modules.seen"
        # shellcheck disable=SC2046
        module_order $(module_depends "$file")
        echo "$file"
    done
}

is_elf() { [ "$(head -c 4 "$1" 2>/dev/null)" = $'\x7fELF' ]; }

needed_libs() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# Copies into the staging tree the host's multiarch runtime libraries of each
# ABI (or, for the guest's ABI, the fetched packages' where the host lacks
# them) that the staged programs need, directly or through each other, and
# each ABI's loader.
copy_runtime_libs() {
    local stage=$1 queue=() seen=" " file lib dir found abi tuple own
    while IFS= read -r -d '' file; do is_elf "$file" && queue+=("$file"); done \
        < <(find "$stage$HOME_DIR" ${ALSO:+"$stage/vantor32"} "$stage/usr/bin" -type f -print0)
    : >"$VM_DIR/hostlibs"
    while [ ${#queue[@]} -gt 0 ]; do
        file=${queue[0]} && queue=("${queue[@]:1}")
        abi=$(elf_abi "$file")
        tuple=$(triple "$abi")
        own=$stage$HOME_DIR
        [ "$abi" = "$ABI" ] || own=$stage/vantor32
        mkdir -p "$stage/lib/$tuple"
        for lib in $(needed_libs "$file"); do
            case "$seen" in *" $abi/$lib "*) continue ;; esac
            seen="$seen$abi/$lib "
            [ -e "$own/lib/$lib" ] && continue # the project's own
            found=
            for dir in "/lib/$tuple" "/usr/lib/$tuple" "/usr/$tuple/lib" "${CACHE_LIB_DIRS[@]}"; do
                [ "$abi" = "$ABI" ] || [[ "$dir" != "$CACHE"/* ]] || continue
                [ -e "$dir/$lib" ] && found=$dir/$lib && break
            done
            [ -n "$found" ] || die "no $abi $lib on the host (needed by ${file#"$stage"})"
            cp -L "$found" "$stage/lib/$tuple/$lib"
            echo "$found" >>"$VM_DIR/hostlibs"
            queue+=("$stage/lib/$tuple/$lib")
        done
    done
    for abi in $ABI ${ALSO:+armhf}; do
        lib=$(loader_of "$abi")
        tuple=$(triple "$abi")
        mkdir -p "$stage/lib/$tuple"
        cp -L "/lib/$lib" "$stage/lib/$tuple/$lib" ||
            die "no $abi loader /lib/$lib: run tools/install-deps.sh"
        ln -s "$tuple/$lib" "$stage/lib/$lib"
        echo "/lib/$lib" >>"$VM_DIR/hostlibs"
    done
}

# Copies the programs and libraries (not the static archives) of the build
# $1 into the guest's folder $2, without debug sections.
copy_build() {
    local from=$1 to=$2 part file
    mkdir -p "$to"
    for part in bin lib share tests; do
        [ -d "$from/$part" ] && cp -a "$from/$part" "$to/"
    done
    find "$to/lib" -name '*.a' -delete 2>/dev/null || true
    while IFS= read -r -d '' file; do
        [ -n "$(elf_abi "$file")" ] || continue
        "$(triple "$(elf_abi "$file")")-strip" --strip-debug "$file" 2>/dev/null || true
    done < <(find "$to" -type f -print0)
}

# The message bus the agent's tests start: PrivateBus runs dbus-daemon from
# the PATH. dbus-daemon looks up the user it runs as and refuses to start
# without an entry for it; the guest runs everything as root.
stage_bus() {
    local stage=$1
    mkdir -p "$stage/usr/bin" "$stage/etc"
    cp "$CACHE/root/usr/bin/dbus-daemon" "$stage/usr/bin/dbus-daemon" ||
        die "no dbus-daemon in $CACHE: delete that folder to fetch again"
    echo "root:x:0:0:root:/tmp:/bin/sh" >"$stage/etc/passwd"
}

# The tracer the fault stage injects its failures with (harness/fault_injection).
stage_strace() {
    local stage=$1
    mkdir -p "$stage/usr/bin"
    cp "$CACHE/root/usr/bin/strace" "$stage/usr/bin/strace" ||
        die "no strace in $CACHE: delete that folder to fetch again"
}

stage_modules() {
    local stage=$1 file
    mkdir -p "$stage/lib/modules" "$stage/vm"
    rm -f "$VM_DIR/modules.seen"
    module_order "${MODULES[@]}" >"$VM_DIR/modules.order"
    while read -r file; do
        cp "$file" "$stage/lib/modules/"
        basename "$file" >>"$stage/vm/modules"
    done <"$VM_DIR/modules.order"
}

# A fingerprint of everything the initramfs and device tree are made from.
input_stamp() {
    {
        find "$BUILD/bin" "$BUILD/lib" "$BUILD/share" "$BUILD/tests" ${EXTRA:+"$EXTRA"} \
            ${ALSO:+"$ALSO/bin" "$ALSO/lib" "$ALSO/share" "$ALSO/tests"} \
            "$PIECES" "$SELF" "$CACHE/unpacked" "$(command -v "$QEMU")" \
            -type f ! -name '*.a' -printf '%p %s %T@\n' 2>/dev/null || true
        if [ -f "$VM_DIR/hostlibs" ]; then
            xargs -r stat -L -c '%n %s %Y' <"$VM_DIR/hostlibs" 2>/dev/null || true
        fi
        echo "$BUILD|$EXTRA|$ALSO|${MACHINE[*]}|$KERNEL_ARGS"
    } | LC_ALL=C sort | sha256sum | cut -d' ' -f1
}

make_dtb() {
    "$QEMU" "${MACHINE[@]}" -machine dumpdtb="$VM_DIR/virt.dtb" -display none \
        >/dev/null 2>&1 || die "$QEMU could not dump the virt machine's device tree"
    { dtc -q -I dtb -O dts "$VM_DIR/virt.dtb" && cat "$PIECES/cpufreq.dtsi"; } >"$VM_DIR/vm.dts"
    dtc -q -I dts -O dtb -o "$VM_DIR/vm.dtb" "$VM_DIR/vm.dts" || die "dtc failed on $VM_DIR/vm.dts"
}

# Rebuilds the initramfs and device tree when an input changed.
make_initramfs() {
    local stamp stage=$VM_DIR/stage
    stamp=$(input_stamp)
    if [ -f "$VM_DIR/initramfs.cpio" ] && [ -f "$VM_DIR/vm.dtb" ] &&
        [ "$(cat "$VM_DIR/stamp" 2>/dev/null)" = "$stamp" ]; then
        return 0
    fi
    note "making the initramfs from $BUILD"
    rm -rf "$stage" "$VM_DIR/stamp" && mkdir -p "$stage"/{bin,dev,proc,sys,tmp,vm}
    cp "$CACHE/root/bin/busybox" "$stage/bin/busybox"
    install -m 755 "$PIECES/init" "$stage/init"
    stage_modules "$stage"
    copy_build "$BUILD" "$stage$HOME_DIR"
    [ -z "$EXTRA" ] || cp -a "$EXTRA/." "$stage$HOME_DIR/"
    [ "$HOME_DIR" = /vantor ] || ln -s "${HOME_DIR#/}" "$stage/vantor"
    [ -z "$ALSO" ] || copy_build "$ALSO" "$stage/vantor32"
    stage_bus "$stage"
    stage_strace "$stage"
    copy_runtime_libs "$stage"
    make_dtb
    (cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) \
        >"$VM_DIR/initramfs.cpio"
    input_stamp >"$VM_DIR/stamp" # with this build's host libraries listed
}

# Copies a test list, each test's name after $1 and its command after $2.
prefixed() {
    local name command
    while read -r name command; do
        case "$name" in '' | '#'*) continue ;; esac
        printf '%s%s %s%s\n' "$1" "$name" "$2" "$command"
    done
}

# The per-run part of the initrd: what to run, appended as a second archive.
make_job() {
    local job=$VM_DIR/job
    rm -rf "$job" && mkdir -p "$job/vm"
    cat "${TEST_LISTS[@]}" >"$job/vm/tests.list"
    if [ -n "$ALSO" ] && [ -z "${ARM_VM_TESTS:-}" ]; then
        {
            prefixed armhf/ "cd /vantor32 && " <"$ALSO/share/guest-compat.list"
            prefixed mixed64/ "" <"$BUILD/share/guest-mixed.list"
            prefixed mixed32/ "cd /vantor32 && " <"$ALSO/share/guest-mixed.list"
        } >>"$job/vm/tests.list"
    fi
    printf '%s\n' "$COMMAND" >"$job/vm/command"
    echo "$MODE" >"$job/vm/mode"
    echo "$TEST_BOUND" >"$job/vm/test_timeout"
    # Each build's folder in the guest, then its own path.
    {
        printf '%s %s\n' "$HOME_DIR" "$BUILD"
        [ -z "$ALSO" ] || printf '%s %s\n' /vantor32 "$ALSO"
    } >"$job/vm/build_paths"
    (cd "$job" && find vm | cpio -o -H newc -R 0:0 --quiet) >"$VM_DIR/job.cpio"
    cat "$VM_DIR/initramfs.cpio" "$VM_DIR/job.cpio" >"$VM_DIR/initrd.cpio"
}

now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# Keeps the guest's lines ("vm| " ...) and drops the kernel's; notes when the
# guest came up. Run mode shows the command's output without the guest's
# own markers ("@..."). A log file of the guest comes as "@log NAME" and then
# its lines, each after "@| "; it is written to LOG_DIR/NAME.
show_guest() {
    local line started=$1 log=/dev/null
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        case "$line" in "vm| "*) line=${line#"vm| "} ;; *) continue ;; esac
        case "$line" in
        "@| "*) printf '%s\n' "${line#"@| "}" >>"$log" && continue ;;
        "@log "*)
            log=$LOG_DIR/$(basename "${line#"@log "}")
            : >"$log"
            continue
            ;;
        esac
        echo "$line" >>"$VM_DIR/report"
        case "$line" in
        "@guest up") echo "guest up after $(seconds_since "$started") s" >"$VM_DIR/timing" ;;
        "@exit "*) ;;
        *) printf '%s\n' "$line" ;;
        esac
    done
}

boot() {
    local started
    : >"$VM_DIR/report" && rm -f "$VM_DIR/timing"
    started=$(now)
    timeout -k 5 "$HOST_BOUND" "$QEMU" "${MACHINE[@]}" -display none -monitor none \
        -serial stdio -no-reboot -kernel "$KERNEL_IMAGE" -initrd "$VM_DIR/initrd.cpio" \
        -dtb "$VM_DIR/vm.dtb" -append "$KERNEL_ARGS" \
        </dev/null 2>&1 | tee "$VM_DIR/console.log" | show_guest "$started" || true
    note "$(cat "$VM_DIR/timing" 2>/dev/null || echo "guest never came up"), done after $(seconds_since "$started") s"
}

# Shows the end of the console log, without the lines matching the pattern
# $1 when given (those the host has shown already).
console_tail() {
    local lines
    if [ $# -gt 0 ]; then
        lines=$(tr -d '\r' <"$VM_DIR/console.log" | grep -v -E "$1" | tail -n 40 || true)
    else
        lines=$(tr -d '\r' <"$VM_DIR/console.log" | tail -n 40)
    fi
    [ -n "$lines" ] || return 0
    note "last lines of $VM_DIR/console.log:"
    printf '%s\n' "$lines" | sed 's/^/  | /' >&2
}

# Exit status: run mode passes on the command's; list mode is 0 only for a
# closing "N passed, 0 failed" with N > 0.
verdict() {
    local last
    last=$(tail -n 1 "$VM_DIR/report")
    if [ "$MODE" = run ]; then
        case "$last" in
        "@exit "*) return "${last#@exit }" ;;
        *) console_tail && note "the guest ended before the command did" && return 125 ;;
        esac
    fi
    if [[ "$last" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
        [ "${BASH_REMATCH[1]}" -gt 0 ] && [ "${BASH_REMATCH[2]}" -eq 0 ] && return 0
        if [ "${BASH_REMATCH[2]}" -eq 0 ]; then
            note "no test ran"
        else
            console_tail '^vm\| |reboot: Power down' # kernel messages only
        fi
        return 1
    fi
    console_tail
    note "the guest ended without its closing line (hung, crashed or killed after ${HOST_BOUND} s)"
    return 1
}

main() {
    parse_args "$@"
    mkdir -p "$VM_DIR" "$LOG_DIR"
    # One guest at a time per work folder: the runs share its files.
    exec 9>"$VM_DIR/lock"
    flock -n 9 || { note "waiting for the other guest using $VM_DIR" && flock 9; }
    fetch_packages
    find_kernel
    make_initramfs
    make_job
    boot
    verdict
}

main "$@"
