#!/bin/sh
# The power module's benchmark: a pulse with the boostpulse file open against
# a bare write() of the same bytes, in the fake cpufreq tree.
set -eu
build=${1:-build}
echo "### power.vantor.so benchmark"
exec "$build/tests/power_bench" "$build/lib/hw/power.vantor.so"
