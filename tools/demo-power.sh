#!/bin/sh
# The power module loaded as the platform loads it, in a fake cpufreq tree.
set -eu
build=${1:-build}
echo "### power.vantor.so: start-up, screen off and on, boost hints"
echo "### (files under /sys/devices/system/cpu/cpufreq/, log lines from liblog.so)"
echo
exec "$build/bin/power_module_host" "$build/lib/hw/power.vantor.so"
