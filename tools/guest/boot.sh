#!/bin/bash
# Boots the staged guest (stage.sh) and speaks to it over its console (the
# protocol: console.md beside this file): runs the test lists, or one command.
#   tools/guest/boot.sh VM_DIR ABI LIST...
#   tools/guest/boot.sh VM_DIR ABI --run 'COMMAND'
# Prints the guest's lines and exits 0 only for a closing "N passed, 0
# failed[, N skipped]" with N > 0; with --run, prints the command's output and exits with
# its status (125 when the guest ended first). The guest's log files land in
# ARM_VM_LOGS (default build/logs), its whole console in VM_DIR/console.log.
# A guest whose console is silent for GUEST_SILENCE_S (tools/bounds.env) is
# hung, and ended with its last lines; ARM_VM_QEMU stands in for qemu (the
# detector's own test). ARM_VM_CLOCK=instructions gives the guest a clock
# that counts the instructions it runs (qemu's -icount), not the host's
# time: what the host does beside it changes nothing the guest measures.
set -euo pipefail
# shellcheck source=abi.sh
. "$(dirname "$0")/abi.sh"
# shellcheck source=../bounds.env
. "$(dirname "$0")/../bounds.env"
VM_DIR=$1 ABI=$2
shift 2
set_machine "$ABI"
MODE=list COMMAND=''
[ "${1:-}" != --run ] || MODE=run COMMAND=$2
LOG_DIR=${ARM_VM_LOGS:-$(dirname "$0")/../../build/logs}
QEMU=${ARM_VM_QEMU:-$QEMU}
SILENCE=${ARM_VM_SILENCE:-$GUEST_SILENCE_S}
TEST_SILENCE=${ARM_VM_TEST_SILENCE:-$GUEST_TEST_SILENCE_S}
HEARTBEAT=${ARM_VM_HEARTBEAT:-$GUEST_HEARTBEAT_S}
CLOCK=()
case ${ARM_VM_CLOCK:-host} in
host) ;;
instructions) CLOCK=(-icount "shift=1,sleep=off") ;; # 2 ns an instruction
*) die "ARM_VM_CLOCK is host or instructions" ;;
esac
[[ "$SILENCE$TEST_SILENCE$HEARTBEAT" =~ ^[0-9]+$ ]] ||
    die "ARM_VM_SILENCE, ARM_VM_TEST_SILENCE and ARM_VM_HEARTBEAT are seconds"

# The per-run part of the initrd: what to run, as a second archive.
make_job() {
    local job=$VM_DIR/job
    rm -rf "$job" && mkdir -p "$job/vm"
    if [ "$MODE" = list ]; then cat "$@" >"$job/vm/tests.list"; fi
    printf '%s\n' "$COMMAND" >"$job/vm/command"
    echo "$MODE" >"$job/vm/mode"
    echo "$TEST_SILENCE" >"$job/vm/test_silence"
    echo "$HEARTBEAT" >"$job/vm/heartbeat"
    (cd "$job" && find vm | cpio -o -H newc -R 0:0 --quiet) >"$VM_DIR/job.cpio"
    cat "$VM_DIR/initramfs.cpio" "$VM_DIR/job.cpio" >"$VM_DIR/initrd.cpio"
}

now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# The host's end of the console: keeps the guest's lines, writes its log
# files, and notes when the guest came up.
show_guest() {
    local line started=$1 log=/dev/null
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        case "$line" in "vm| "*) line=${line#"vm| "} ;; *) continue ;; esac
        case "$line" in
        "@| "*) printf '%s\n' "${line#"@| "}" >>"$log" && continue ;;
        "@log "*) log=$LOG_DIR/$(basename "${line#"@log "}") && : >"$log" && continue ;;
        "@alive"*) continue ;;
        esac
        echo "$line" >>"$VM_DIR/report"
        case "$line" in
        "@guest up") echo "guest up after $(seconds_since "$started") s" >"$VM_DIR/timing" ;;
        "@exit "*) ;;
        *) printf '%s\n' "$line" ;;
        esac
    done
}

# Ends qemu, process $1, once its console log has not grown for $SILENCE s,
# and says so in VM_DIR/silent. It looks every 5 s, every second for a
# silence bound shorter than that (the detector's own test).
end_when_silent() {
    local size=-1 grown quiet=0 step=$((SILENCE < 5 ? 1 : 5))
    while kill -0 "$1" 2>/dev/null; do
        sleep "$step"
        grown=$(stat -c %s "$VM_DIR/console.log" 2>/dev/null || echo 0)
        if [ "$grown" = "$size" ]; then quiet=$((quiet + step)); else quiet=0 size=$grown; fi
        if [ "$quiet" -ge "$SILENCE" ]; then
            echo "$quiet" >"$VM_DIR/silent"
            kill "$1" 2>/dev/null && sleep "$KILL_GRACE_S" && kill -9 "$1" 2>/dev/null
            return 0
        fi
    done
}

boot() {
    local started qemu watcher
    : >"$VM_DIR/report" && : >"$VM_DIR/console.log" && rm -f "$VM_DIR/timing" "$VM_DIR/silent"
    started=$(now)
    "$QEMU" "${MACHINE[@]}" "${CLOCK[@]}" -display none -monitor none \
        -serial stdio -no-reboot -kernel "$VM_DIR/vmlinuz" -initrd "$VM_DIR/initrd.cpio" \
        -dtb "$VM_DIR/vm.dtb" -append "$KERNEL_ARGS" </dev/null >"$VM_DIR/console.log" 2>&1 &
    qemu=$!
    end_when_silent "$qemu" &
    watcher=$!
    # tail follows the log until qemu ends, then gives what is left; it
    # looks every $follow s.
    local follow=0.2
    tail -n +1 -s "$follow" --pid="$qemu" -f "$VM_DIR/console.log" | show_guest "$started" || true
    wait "$qemu" || true
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    note "$(cat "$VM_DIR/timing" 2>/dev/null || echo "guest never came up"), done after $(seconds_since "$started") s"
}

# The end of the console log, without the lines matching $1 when given
# (those the host has shown already).
console_tail() {
    local lines
    lines=$(tr -d '\r' <"$VM_DIR/console.log" | grep -v -E "${1:-^$}" | tail -n 40 || true)
    # shellcheck disable=SC2001 # a prefix on every line, which ${var//} can't anchor
    [ -z "$lines" ] || { note "last lines of $VM_DIR/console.log:" && sed 's/^/  | /' <<<"$lines" >&2; }
}

verdict() {
    local last
    last=$(tail -n 1 "$VM_DIR/report")
    if [ "$MODE" = run ]; then
        case "$last" in "@exit "*) return "${last#@exit }" ;; esac
        console_tail
        if [ -f "$VM_DIR/silent" ]; then
            note "the guest said nothing for $(cat "$VM_DIR/silent") s: taken as hung and ended"
        else
            note "the guest ended before the command did"
        fi
        return 125
    fi
    if [[ "$last" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed(,\ [0-9]+\ skipped)?$ ]]; then
        [ "${BASH_REMATCH[1]}" -gt 0 ] && [ "${BASH_REMATCH[2]}" -eq 0 ] && return 0
        [ "${BASH_REMATCH[2]}" -ne 0 ] || { note "no test ran" && return 1; }
        console_tail '^vm\| |reboot: Power down' # kernel messages only
        return 1
    fi
    console_tail
    if [ -f "$VM_DIR/silent" ]; then
        note "the guest said nothing for $(cat "$VM_DIR/silent") s: taken as hung and ended"
    else
        note "the guest ended without its closing line (crashed or killed)"
    fi
    return 1
}

mkdir -p "$LOG_DIR"
make_job "$@"
boot
verdict
