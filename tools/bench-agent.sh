#!/bin/sh
# Measures the pairing agent beside a bare libdbus program: start-up,
# request round trip, peak memory, idle wake-ups and the time to stop.
set -eu
build=${1:-build}
bench=$build/tests/agent_bench
if [ ! -x "$bench" ]; then
    echo "agent: $bench not built (needs the host build with Google Benchmark found)"
    exit 0
fi
echo "== agent =="
"$bench" "$build/bin/agent" "$build/tests/agent_bare_responder" 2>&1 | grep -v 'fd limit'
