#!/bin/bash
# Boots an ARM build on a real kernel of its ABI and runs a test list there,
# or one command given by hand. The pieces are in tools/guest/: fetch.sh
# (Debian's packages), stage.sh (the guest's file tree), boot.sh (qemu and
# the console), init (the guest's side).
set -euo pipefail

usage() {
    cat <<'EOF2'
usage: tools/arm-vm.sh [--list NAME] [--also ARMHF_BUILD] [--extra DIR] [BUILD_DIR]
       tools/arm-vm.sh [--also ARMHF_BUILD] [--extra DIR] --run 'COMMAND' [BUILD_DIR]

An armhf build (the default, build/armhf) boots Debian's armhf kernel under
qemu-system-arm; an arm64 build, its arm64 kernel under qemu-system-aarch64.
No network; the Binder driver loaded, a cpufreq-dt policy on CPU 0, debugfs
and a tmpfs /tmp mounted, Debian's dbus-daemon and strace of the ABI. The
build is at /vantor in the guest (/vantor64 on the 64-bit kernel, with
--also's armhf build at /vantor32), and its own path links there.

Runs share/NAME.list of the build and of --also's build (NAME: guest32 on
the 32-bit kernel, guest64 on the 64-bit one, or --list's: guest32-faults,
the fault stage's boot; CMake writes the lists from the tests'
declarations), a line a test: PASS NAME (N s), SKIP NAME when its every
case skipped, or FAIL NAME with the test's output, then "N passed, N
failed, N skipped". Exits 0 when some passed and none failed.

--run 'COMMAND'  runs one shell command line in /vantor instead, shows its
                 output and exits with its status (125: the guest ended first)
--extra DIR      copies DIR's files into /vantor too

Environment: ARM_VM_DIR (work folder, default build/vm/NAME), ARM_VM_DEBS
(the downloads shared by every checkout, default ~/.cache/vantor/arm-vm-debs),
ARM_VM_LOGS (the guest's log files, default build/logs). A guest silent for
GUEST_SILENCE_S, or a test silent for GUEST_TEST_SILENCE_S (tools/bounds.env;
ARM_VM_SILENCE and ARM_VM_TEST_SILENCE override them), is taken as hung.
ARM_VM_CLOCK=instructions: the guest's clock counts the instructions it runs
(2 ns each), unmoved by the host's other work; host (the default): real time.
EOF2
}

GUEST=$(cd "$(dirname "$0")/guest" && pwd)
# shellcheck source=guest/abi.sh
. "$GUEST/abi.sh"
BUILD=build/armhf ALSO='' EXTRA='' LIST='' RUN=()
while [ $# -gt 0 ]; do
    case "$1" in
    -h | --help) usage && exit 0 ;;
    --run | --list | --also | --extra)
        [ $# -ge 2 ] || die "$1 needs a value"
        case "$1" in --run) RUN=(--run "$2") ;; --list) LIST=$2 ;; --also) ALSO=$2 ;; *) EXTRA=$2 ;; esac
        shift
        ;;
    -*) usage >&2 && exit 2 ;;
    *) BUILD=$1 ;;
    esac
    shift
done

# Absolute and without "..", as CMake spells the folders built into the programs.
[ -d "$BUILD/tests" ] || die "$BUILD holds no ARM build: run make armhf or make arm64"
BUILD=$(cd "$BUILD" && pwd)
ABI=$(elf_abi "$BUILD/bin/service")
[ -n "$ABI" ] || die "$BUILD/bin/service is no ARM program: run make armhf or make arm64"
if [ -n "$ALSO" ]; then
    [ "$ABI" = arm64 ] || die "--also needs the 64-bit kernel: an arm64 build"
    [ "$(elf_abi "$ALSO/bin/service")" = armhf ] || die "$ALSO holds no armhf build: run make armhf"
    ALSO=$(cd "$ALSO" && pwd)
fi
[ -z "$EXTRA" ] || EXTRA=$(cd "$EXTRA" && pwd) || die "no folder $EXTRA"
set_machine "$ABI"
for tool in "$QEMU" dtc cpio readelf "$(triple "$ABI")-objcopy" "$(triple "$ABI")-strip" \
    arm-linux-gnueabihf-strip apt-get dpkg-deb flock; do
    command -v "$tool" >/dev/null || die "$tool is missing: run make deps"
done
LIST=${LIST:-guest$([ "$ABI" = armhf ] && echo 32 || echo 64)}
LISTS=()
for build in "$BUILD" ${ALSO:+"$ALSO"}; do
    [ -f "$build/share/$LIST.list" ] && LISTS+=("$build/share/$LIST.list")
done
[ ${#RUN[@]} -gt 0 ] || [ ${#LISTS[@]} -gt 0 ] || die "no share/$LIST.list in $BUILD"

VM_DIR=${ARM_VM_DIR:-$(dirname "$GUEST")/../build/vm/$LIST}
mkdir -p "$VM_DIR" && VM_DIR=$(cd "$VM_DIR" && pwd)
# One guest at a time per work folder: the runs share its files.
exec 9>"$VM_DIR/lock"
flock -n 9 || { note "waiting for the other guest using $VM_DIR" && flock 9; }
"$GUEST/fetch.sh" "$ABI" "$VM_DIR/cache"
"$GUEST/stage.sh" "$VM_DIR" "$BUILD" "$ALSO" "$EXTRA"
exec "$GUEST/boot.sh" "$VM_DIR" "$ABI" "${RUN[@]}" "${LISTS[@]}"
