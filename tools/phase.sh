#!/bin/bash
# Runs one phase of the build, NAME COMMAND...: its whole output goes to
# build/logs/NAME.log, and a line says how it ended; a failed phase shows its
# log. With V=1 in the environment the output is shown as it comes too.
set -u
name=$1
shift
mkdir -p build/logs
log=build/logs/$name.log
start=$(date +%s)
if [ -n "${V:-}" ]; then
    "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
else
    "$@" >"$log" 2>&1
    status=$?
fi
if [ "$status" -eq 0 ]; then
    echo "$name: ok ($(($(date +%s) - start)) s)"
    exit 0
fi
echo "$name: FAILED after $(($(date +%s) - start)) s; its output ($log):"
[ -n "${V:-}" ] || cat "$log"
exit 1
