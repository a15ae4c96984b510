#!/bin/sh
# Runs one phase of the build quietly: a line when it ends, and its whole
# output only when it fails (kept in build/logs/NAME.log either way).
# V=1 in the environment shows everything as it happens.
set -u
name=$1
shift
if [ -n "${V:-}" ]; then
    exec "$@"
fi
mkdir -p build/logs
log=build/logs/$name.log
start=$(date +%s)
if "$@" >"$log" 2>&1; then
    echo "$name: ok ($(($(date +%s) - start)) s)"
    exit 0
fi
echo "$name: FAILED after $(($(date +%s) - start)) s; its output ($log):"
cat "$log"
exit 1
