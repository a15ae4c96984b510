#!/bin/sh
# Runs each deliverable's benchmark against the simulated platform, in turn.
set -eu
build=${1:-build}
here=$(dirname "$0")
for part in power agent service; do
    if [ -x "$here/bench-$part.sh" ]; then
        "$here/bench-$part.sh" "$build"
        echo
    fi
done
