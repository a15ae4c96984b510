#!/bin/bash
# The guest's silence detector (boot.sh), with a stand-in for qemu and a
# silence bound of 3 s: a guest that keeps talking for four times as long
# (as a real one talks past any fixed total on a slow machine) is left to
# finish; one that goes silent is ended, with its last lines shown. BOOT
# names the boot program (default boot.sh beside this file).
set -euo pipefail
boot=${BOOT:-$(cd "$(dirname "$0")" && pwd)/boot.sh}
# shellcheck source=../bounds.env
. "$(dirname "$0")/../bounds.env"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "boot_test: $*" >&2
    sed 's/^/  | /' "$work/out" >&2
    exit 1
}
mkdir -p "$work/vm" && : >"$work/vm/initramfs.cpio" && : >"$work/tests.list"
cat >"$work/talking" <<'STUB'
#!/bin/sh
echo "vm| @guest up"
pace=1 # a line a second: well within the silence bound
for step in 1 2 3 4 5 6 7 8 9 10 11 12; do
    echo "vm| PASS step$step ($pace s)"
    sleep "$pace"
done
echo "vm| 12 passed, 0 failed, 1 skipped"
STUB
cat >"$work/silent" <<'STUB'
#!/bin/sh
echo "vm| @guest up"
echo "vm| PASS first (1 s)"
echo "kernel: the last words"
quiet=600 # far past any bound here: only the detector ends it
exec sleep "$quiet"
STUB
chmod +x "$work/talking" "$work/silent"
export ARM_VM_LOGS=$work/logs ARM_VM_SILENCE=3

ARM_VM_QEMU=$work/talking "$boot" "$work/vm" armhf "$work/tests.list" >"$work/out" 2>&1 ||
    fail "a guest that kept talking was ended"
grep -qx "12 passed, 0 failed, 1 skipped" "$work/out" || fail "the talking guest's closing line is missing"

started=$(date +%s)
if ARM_VM_QEMU=$work/silent "$boot" "$work/vm" armhf "$work/tests.list" >"$work/out" 2>&1; then
    fail "a silent guest passed"
fi
# A bound on the detector itself, a child that must end: it must not wait
# for the guest's sleep.
[ $(($(date +%s) - started)) -lt "$CHILD_WAIT_S" ] || fail "the silent guest was not ended"
grep -q "said nothing for [0-9]* s: taken as hung" "$work/out" || fail "no word of the silence"
grep -q "the last words" "$work/out" || fail "the silent guest's last lines are not shown"
echo "boot_test: ok"
