#!/bin/bash
# Boots the project's 32-bit ARM build on a real armhf kernel (Debian's, under
# qemu-system-arm) and runs the test list there, or one command given by hand.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: tools/arm-vm.sh [--extra DIR] [ARMHF_BUILD_DIR]
       tools/arm-vm.sh [--extra DIR] --run 'COMMAND' [ARMHF_BUILD_DIR]

Boots Debian's armhf kernel in qemu-system-arm (virt machine, Cortex-A15, no
network) with the Binder driver loaded, a real cpufreq-dt policy on CPU 0,
and proc, sysfs, debugfs, devtmpfs and a tmpfs /tmp mounted, and Debian's
dbus-daemon in /usr/bin for the agent's tests, and Debian's strace for the
fault stage. The armhf build (default
build/armhf) is copied to /vantor in the guest, in its own layout;
the build folder's own path is a link to /vantor there, so paths built into
the programs hold, and LD_LIBRARY_PATH is /vantor/lib.

Without --run, runs each test of the build's share/guest-tests.list (written
by CMake from the tests that declare the guest as a place they run) in
/vantor and
prints PASS NAME / FAIL NAME (exit N) with the failing test's output; exits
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

Environment:
  ARM_VM_DIR           work folder: package cache, initramfs, console.log
                       (default build/arm-vm in the repository)
  ARM_VM_EXTRA         as --extra
  ARM_VM_LOGS          where the guest's /tmp/logs files go (default build/logs
                       in the repository)
  ARM_VM_TESTS         test list to run (default share/guest-tests.list of
                       the build): a test a line, its name, blanks, then the
                       shell command line; blank and # lines are skipped
  ARM_VM_TIMEOUT       seconds before a guest that hangs is killed (default 300)
  ARM_VM_TEST_TIMEOUT  seconds one test or --run command may take (default 120)

The kernel, busybox, strace and dbus-daemon (with the libraries it needs that the
host's armhf multiarch install lacks) are fetched with apt-get download and
unpacked in ARM_VM_DIR/cache, never installed; delete that folder to fetch
anew. The full console log of the last boot is in ARM_VM_DIR/console.log.
EOF
}

SELF=$(realpath "$0")
REPO=$(cd "$(dirname "$SELF")/.." && pwd)
PIECES=$REPO/tools/arm-vm
VM_DIR=${ARM_VM_DIR:-$REPO/build/arm-vm}
CACHE=$VM_DIR/cache
EXTRA=${ARM_VM_EXTRA:-}
TEST_LIST=${ARM_VM_TESTS:-}
LOG_DIR=${ARM_VM_LOGS:-$REPO/build/logs}
HOST_BOUND=${ARM_VM_TIMEOUT:-300}
TEST_BOUND=${ARM_VM_TEST_TIMEOUT:-120}
MODE=list
COMMAND=
BUILD=build/armhf

# The guest's machine; the device tree is dumped from the same options.
MACHINE=(-M virt -cpu cortex-a15 -smp 1 -m 512 -nic none)
# The guest's message bus for the agent's tests: Debian's armhf dbus-daemon
# and the libraries it needs that the host's multiarch install lacks (it is
# not multi-arch, so it is never installed on the host).
BUS_PACKAGES=(dbus-daemon libexpat1 libselinux1 libpcre2-8-0 libaudit1 libcap-ng0 libapparmor1)
# Loaded in the guest, each after the modules it depends on.
MODULES=(binder_linux cpufreq-dt cpufreq_ondemand)
# The crypto self-tests would take a few seconds of every boot.
KERNEL_ARGS="console=ttyAMA0 panic=-1 quiet loglevel=3 cryptomgr.notests rdinit=/init"
MULTIARCH_DIRS=(/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf /usr/arm-linux-gnueabihf/lib)
# Searched after those, for the libraries of the fetched packages.
CACHE_LIB_DIRS=("$CACHE/root/lib/arm-linux-gnueabihf" "$CACHE/root/usr/lib/arm-linux-gnueabihf")
READELF=arm-linux-gnueabihf-readelf
STRIP=arm-linux-gnueabihf-strip
OBJCOPY=arm-linux-gnueabihf-objcopy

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
        -*) usage >&2 && exit 2 ;;
        *) BUILD=$1 ;;
        esac
        shift
    done
    [ -d "$BUILD/tests" ] || die "$BUILD holds no armhf build (no tests folder): run make armhf"
    # Absolute and without "..", as CMake spells the folder in the paths it
    # builds into the programs.
    BUILD=$(cd "$BUILD" && pwd)
    [ -z "$EXTRA" ] || [ -d "$EXTRA" ] || die "extra folder $EXTRA does not exist"
    TEST_LIST=${TEST_LIST:-$BUILD/share/guest-tests.list}
    [ -f "$TEST_LIST" ] || die "no test list $TEST_LIST"
    [[ "$HOST_BOUND" =~ ^[1-9][0-9]*$ ]] || die "ARM_VM_TIMEOUT is not a number of seconds"
    [[ "$TEST_BOUND" =~ ^[1-9][0-9]*$ ]] || die "ARM_VM_TEST_TIMEOUT is not a number of seconds"
    for tool in qemu-system-arm dtc cpio "$READELF" apt-get dpkg-deb; do
        command -v "$tool" >/dev/null || die "$tool is missing: run tools/install-deps.sh"
    done
}

# Downloads the current kernel (the versioned package the meta package points
# at), busybox and the bus packages into $CACHE/debs; false on any failure.
download_packages() {
    local kernel
    kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
    if [ -z "$kernel" ]; then
        echo "apt knows no linux-image-armmp:armhf (armhf added, lists updated?)" >>"$CACHE/fetch.log"
        return 1
    fi
    (cd "$CACHE/debs" && apt-get download linux-image-armmp:armhf "$kernel" busybox-static:armhf strace:armhf \
        "${BUS_PACKAGES[@]/%/:armhf}") >>"$CACHE/fetch.log" 2>&1
}

# Fetches the kernel (the versioned package the meta package points at),
# busybox and the bus packages into the cache and unpacks them there, once
# for each list of packages (the list is kept in the "unpacked" mark).
fetch_packages() {
    local wanted="linux-image-armmp busybox-static strace ${BUS_PACKAGES[*]}"
    [ "$(cat "$CACHE/unpacked" 2>/dev/null)" = "$wanted" ] && return 0
    note "fetching $wanted (armhf) into $CACHE"
    rm -rf "$CACHE" && mkdir -p "$CACHE/debs" "$CACHE/root"
    # Package lists older than the archive name versions it no longer holds:
    # as root, refresh them once and try again.
    if ! download_packages; then
        [ "$(id -u)" -eq 0 ] || die "apt-get download failed; see $CACHE/fetch.log"
        note "refreshing the package lists (apt-get update) and trying again"
        apt-get update -q >>"$CACHE/fetch.log" 2>&1 || true
        rm -f "$CACHE"/debs/*.deb
        download_packages || die "apt-get download failed; see $CACHE/fetch.log"
    fi
    local deb
    for deb in "$CACHE"/debs/*.deb; do dpkg-deb -x "$deb" "$CACHE/root"; done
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
    "$OBJCOPY" -O binary -j .modinfo "$1" /dev/stdout | tr '\0' '\n' |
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

needed_libs() { "$READELF" -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# Copies into the staging tree the host's armhf runtime libraries (or, for
# those the host lacks, the fetched packages') that the staged programs need,
# directly or through each other, and the loader.
copy_runtime_libs() {
    local stage=$1 queue=() seen=" " file lib dir found
    mkdir -p "$stage/lib/arm-linux-gnueabihf"
    while IFS= read -r -d '' file; do is_elf "$file" && queue+=("$file"); done \
        < <(find "$stage/vantor" "$stage/usr/bin" -type f -print0)
    : >"$VM_DIR/hostlibs"
    while [ ${#queue[@]} -gt 0 ]; do
        file=${queue[0]} && queue=("${queue[@]:1}")
        for lib in $(needed_libs "$file"); do
            case "$seen" in *" $lib "*) continue ;; esac
            seen="$seen$lib "
            [ -e "$stage/vantor/lib/$lib" ] && continue # the project's own
            found=
            for dir in "${MULTIARCH_DIRS[@]}" "${CACHE_LIB_DIRS[@]}"; do
                [ -e "$dir/$lib" ] && found=$dir/$lib && break
            done
            [ -n "$found" ] || die "no armhf $lib on the host (needed by ${file#"$stage"})"
            cp -L "$found" "$stage/lib/arm-linux-gnueabihf/$lib"
            echo "$found" >>"$VM_DIR/hostlibs"
            queue+=("$stage/lib/arm-linux-gnueabihf/$lib")
        done
    done
    cp -L /lib/ld-linux-armhf.so.3 "$stage/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3" ||
        die "no armhf loader /lib/ld-linux-armhf.so.3: run tools/install-deps.sh"
    ln -s arm-linux-gnueabihf/ld-linux-armhf.so.3 "$stage/lib/ld-linux-armhf.so.3"
    echo /lib/ld-linux-armhf.so.3 >>"$VM_DIR/hostlibs"
}

# Copies the armhf build's programs and libraries (not its static archives)
# and the extra folder into /vantor, without debug sections.
copy_build() {
    local stage=$1 part file
    mkdir -p "$stage/vantor"
    for part in bin lib share tests; do
        [ -d "$BUILD/$part" ] && cp -a "$BUILD/$part" "$stage/vantor/"
    done
    find "$stage/vantor/lib" -name '*.a' -delete 2>/dev/null || true
    [ -z "$EXTRA" ] || cp -a "$EXTRA/." "$stage/vantor/"
    while IFS= read -r -d '' file; do
        if is_elf "$file"; then "$STRIP" --strip-debug "$file" 2>/dev/null || true; fi
    done < <(find "$stage/vantor" -type f -print0)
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
            "$PIECES" "$SELF" "$CACHE/unpacked" "$(command -v qemu-system-arm)" \
            -type f ! -name '*.a' -printf '%p %s %T@\n' 2>/dev/null || true
        if [ -f "$VM_DIR/hostlibs" ]; then
            xargs -r stat -L -c '%n %s %Y' <"$VM_DIR/hostlibs" 2>/dev/null || true
        fi
        echo "$BUILD|$EXTRA|${MACHINE[*]}|$KERNEL_ARGS"
    } | LC_ALL=C sort | sha256sum | cut -d' ' -f1
}

make_dtb() {
    qemu-system-arm "${MACHINE[@]}" -machine dumpdtb="$VM_DIR/virt.dtb" -display none \
        >/dev/null 2>&1 || die "qemu-system-arm could not dump the virt machine's device tree"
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
    copy_build "$stage"
    stage_bus "$stage"
    stage_strace "$stage"
    copy_runtime_libs "$stage"
    make_dtb
    (cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) \
        >"$VM_DIR/initramfs.cpio"
    input_stamp >"$VM_DIR/stamp" # with this build's host libraries listed
}

# The per-run part of the initrd: what to run, appended as a second archive.
make_job() {
    local job=$VM_DIR/job
    rm -rf "$job" && mkdir -p "$job/vm"
    cp "$TEST_LIST" "$job/vm/tests.list"
    printf '%s\n' "$COMMAND" >"$job/vm/command"
    echo "$MODE" >"$job/vm/mode"
    echo "$TEST_BOUND" >"$job/vm/test_timeout"
    printf '%s\n' "$BUILD" >"$job/vm/build_path"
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
    timeout -k 5 "$HOST_BOUND" qemu-system-arm "${MACHINE[@]}" -display none -monitor none \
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
