#!/bin/sh
# Demo of the service tool on a real 32-bit ARM kernel: the armhf build booted
# under qemu-system-arm (tools/arm-vm.sh), the host service manager made the
# kernel Binder driver's context manager, then list and a call through the
# driver, and how many transactions the driver carried.
set -eu
armhf=${1:-build/armhf}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/guest-demo.XXXXXX)
trap 'rm -rf "$dir"' EXIT INT TERM

cat >"$dir/demo.sh" <<'GUEST'
stats() {
    counts=$(grep -m 2 -E '^ *(BC_TRANSACTION|BR_REPLY):' /sys/kernel/debug/binder/stats | tr -s ' ' | tr '\n' ' ')
    echo "${counts:-no transaction yet}"
}
echo "machine: $(uname -m), kernel $(uname -r); /dev/binder from binder_linux"
echo "driver statistics before: $(stats)"
bin/servicemanager --kernel --log /tmp/log activity:android.app.IActivityManager \
    demo.echo:vantor.demo.IEcho:echo power:android.os.IPowerManager:status=-74 >/dev/null &
settle=1 # the manager's time to become the driver's context manager
sleep "$settle"
step() {
    echo
    echo "\$ service $*"
    status=0
    bin/service "$@" 2>&1 || status=$?
    echo "(exit status $status)"
}
step list
step call demo.echo 7 i32 42 s16 "hello"
step call power 1
echo
echo "driver statistics after: $(stats)"
kill %1
GUEST

echo "== service tool on the kernel Binder driver of a 32-bit ARM guest =="
"$here/arm-vm.sh" --extra "$dir" --run 'sh demo.sh' "$armhf"
