#!/bin/bash
# Stages the guest's file tree and packs it: VM_DIR/initramfs.cpio (busybox,
# the init, the kernel modules, the builds, the runtime libraries they need,
# dbus-daemon and strace), VM_DIR/vm.dtb and VM_DIR/vmlinuz. Remade only when
# an input changed.
#   tools/guest/stage.sh VM_DIR BUILD [ALSO [EXTRA]]
# The fetched packages are in VM_DIR/cache/root (fetch.sh). BUILD is copied
# to /vantor of the guest of its ABI (/vantor64 on the 64-bit kernel, /vantor
# a link to it), ALSO (an armhf build, on the 64-bit kernel) to /vantor32, and
# EXTRA's files into /vantor too.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=abi.sh
. "$HERE/abi.sh"
VM_DIR=$1 BUILD=$2 ALSO=${3:-} EXTRA=${4:-}
ABI=$(elf_abi "$BUILD/bin/service")
set_machine "$ABI"
ROOT=$VM_DIR/cache/root
STAGE=$VM_DIR/stage
# Loaded in the guest, each after the modules it depends on.
MODULES=(binder_linux cpufreq-dt cpufreq_ondemand)

# A fingerprint of everything the initramfs and device tree are made from.
input_stamp() {
    local inputs=("$BUILD"/{bin,lib,share,tests})
    [ -z "$EXTRA" ] || inputs+=("$EXTRA")
    [ -z "$ALSO" ] || inputs+=("$ALSO"/{bin,lib,share,tests})
    {
        find "${inputs[@]}" "$HERE" "$VM_DIR/cache/unpacked" "$(command -v "$QEMU")" \
            -type f ! -name '*.a' -printf '%p %s %T@\n' 2>/dev/null || true
        [ ! -f "$VM_DIR/hostlibs" ] || xargs -r stat -L -c '%n %s %Y' <"$VM_DIR/hostlibs" 2>/dev/null || true
        echo "$BUILD|$EXTRA|$ALSO|${MACHINE[*]}|$KERNEL_ARGS"
    } | LC_ALL=C sort | sha256sum | cut -d' ' -f1
}

# The module files to load for $@, dependencies first (named in each
# module's .modinfo: the package ships no modules.dep), each once.
module_order() {
    local name file
    for name in "$@"; do
        file=$(find "$ROOT"/lib/modules/*/kernel \( -name "$name.ko" -o -name "${name//_/-}.ko" \
            -o -name "${name//-/_}.ko" \) -print -quit)
        [ -n "$file" ] || die "no module $name in $ROOT/lib/modules"
        grep -qxF "$file" "$VM_DIR/modules.seen" 2>/dev/null && continue
        echo "$file" >>"$VM_DIR/modules.seen"
        # shellcheck disable=SC2046
        module_order $("$(triple "$ABI")-objcopy" -O binary -j .modinfo "$file" /dev/stdout |
            tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' '\n')
        echo "$file"
    done
}

# Copies the programs and libraries (not the static archives) of build $1
# into the guest's folder $2, without debug sections.
copy_build() {
    local file
    mkdir -p "$2"
    cp -a "$1"/{bin,lib,share,tests} "$2/"
    find "$2/lib" -name '*.a' -delete
    while IFS= read -r -d '' file; do
        [ -z "$(elf_abi "$file")" ] || "$(triple "$(elf_abi "$file")")-strip" --strip-debug "$file" || true
    done < <(find "$2" -type f -print0)
}

# Copies the runtime libraries of each ABI that the staged programs need,
# directly or through each other, from the host's multiarch install (or, for
# the guest's own ABI, the fetched packages where the host lacks them), and
# each ABI's loader.
copy_runtime_libs() {
    local queue=() seen=" " file lib dir dirs found abi tuple own
    while IFS= read -r -d '' file; do is_elf "$file" && queue+=("$file"); done \
        < <(find "$STAGE$HOME_DIR" ${ALSO:+"$STAGE/vantor32"} "$STAGE/usr/bin" -type f -print0)
    : >"$VM_DIR/hostlibs"
    while [ ${#queue[@]} -gt 0 ]; do
        file=${queue[0]} && queue=("${queue[@]:1}")
        abi=$(elf_abi "$file") && tuple=$(triple "$abi") && own=$STAGE$HOME_DIR
        [ "$abi" = "$ABI" ] || own=$STAGE/vantor32
        mkdir -p "$STAGE/lib/$tuple"
        for lib in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            case "$seen" in *" $abi/$lib "*) continue ;; esac
            seen="$seen$abi/$lib "
            [ -e "$own/lib/$lib" ] && continue # the project's own
            found='' dirs=("/lib/$tuple" "/usr/lib/$tuple" "/usr/$tuple/lib")
            [ "$abi" != "$ABI" ] || dirs+=("$ROOT/lib/$tuple" "$ROOT/usr/lib/$tuple")
            for dir in "${dirs[@]}"; do
                [ -e "$dir/$lib" ] && found=$dir/$lib && break
            done
            [ -n "$found" ] || die "no $abi $lib on the host (needed by ${file#"$STAGE"})"
            cp -L "$found" "$STAGE/lib/$tuple/$lib"
            echo "$found" >>"$VM_DIR/hostlibs"
            queue+=("$STAGE/lib/$tuple/$lib")
        done
    done
    for abi in $ABI ${ALSO:+armhf}; do
        lib=$(loader_of "$abi") && tuple=$(triple "$abi")
        mkdir -p "$STAGE/lib/$tuple"
        cp -L "/lib/$lib" "$STAGE/lib/$tuple/$lib" || die "no $abi loader /lib/$lib: run make deps"
        ln -s "$tuple/$lib" "$STAGE/lib/$lib"
        echo "/lib/$lib" >>"$VM_DIR/hostlibs"
    done
}

stage() {
    local file
    rm -rf "$STAGE" "$VM_DIR/modules.seen" && mkdir -p "$STAGE"/{bin,dev,etc,lib/modules,proc,sys,tmp,usr/bin,vm}
    cp "$ROOT/bin/busybox" "$STAGE/bin/busybox"
    install -m 755 "$HERE/init" "$STAGE/init"
    module_order "${MODULES[@]}" >"$VM_DIR/modules.order"
    while read -r file; do
        cp "$file" "$STAGE/lib/modules/" && basename "$file" >>"$STAGE/vm/modules"
    done <"$VM_DIR/modules.order"
    copy_build "$BUILD" "$STAGE$HOME_DIR"
    [ -z "$EXTRA" ] || cp -a "$EXTRA/." "$STAGE$HOME_DIR/"
    [ "$HOME_DIR" = /vantor ] || ln -s "${HOME_DIR#/}" "$STAGE/vantor"
    [ -z "$ALSO" ] || copy_build "$ALSO" "$STAGE/vantor32"
    # Programs may carry absolute paths into the folder they were built in:
    # the guest links each build's own path to its copy.
    printf '%s %s\n' "$HOME_DIR" "$BUILD" ${ALSO:+/vantor32 "$ALSO"} >"$STAGE/vm/build_paths"
    # The agent's tests start dbus-daemon from the PATH; it refuses to start
    # without a passwd entry for the user it runs as (root, in the guest).
    # The fault stage injects its failures with strace.
    cp "$ROOT/usr/bin/dbus-daemon" "$ROOT/usr/bin/strace" "$STAGE/usr/bin/"
    echo "root:x:0:0:root:/tmp:/bin/sh" >"$STAGE/etc/passwd"
    copy_runtime_libs
}

# The machine's own device tree, with a clock and operating points for CPU 0
# so that cpufreq-dt makes a real policy.
make_dtb() {
    "$QEMU" "${MACHINE[@]}" -machine dumpdtb="$VM_DIR/virt.dtb" -display none >/dev/null 2>&1 ||
        die "$QEMU could not dump the virt machine's device tree"
    { dtc -q -I dtb -O dts "$VM_DIR/virt.dtb" && cat "$HERE/cpufreq.dtsi"; } >"$VM_DIR/vm.dts"
    dtc -q -I dts -O dtb -o "$VM_DIR/vm.dtb" "$VM_DIR/vm.dts" || die "dtc failed on $VM_DIR/vm.dts"
}

kernel=$(find "$ROOT/boot" -name 'vmlinuz-*' -print -quit 2>/dev/null || true)
[ -n "$kernel" ] || die "no kernel in $ROOT: delete $VM_DIR/cache to fetch again"
ln -sf "$kernel" "$VM_DIR/vmlinuz"
stamp=$(input_stamp)
[ -f "$VM_DIR/initramfs.cpio" ] && [ -f "$VM_DIR/vm.dtb" ] &&
    [ "$(cat "$VM_DIR/stamp" 2>/dev/null)" = "$stamp" ] && exit 0
note "making the initramfs from $BUILD"
rm -f "$VM_DIR/stamp"
stage
make_dtb
(cd "$STAGE" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$VM_DIR/initramfs.cpio"
input_stamp >"$VM_DIR/stamp" # with this build's host libraries listed
