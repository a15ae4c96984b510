#!/bin/sh
# Runs each deliverable's demo against the simulated platform, in turn.
set -eu
build=${1:-build}
here=$(dirname "$0")
for part in power agent service; do
    if [ -x "$here/demo-$part.sh" ]; then
        "$here/demo-$part.sh" "$build"
        echo
    fi
done
