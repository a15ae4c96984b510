#!/bin/sh
# "service list" over 1,000 services on the kernel Binder driver against the
# bare client, and one round trip on the driver and on the socket: boots the
# ARM guest of the build (tools/arm-vm.sh) and prints the figures. Given an
# arm64 build and the armhf one, the 64-bit kernel runs both tools, each
# beside the bare client of its own ABI, side by side in one run. The guest
# keeps time by the instructions it runs (ARM_VM_CLOCK, tools/guest/boot.sh),
# so that the host's other work does not enter the figures; ARM_VM_CLOCK=host
# measures the host's time instead.
# Usage: tools/bench-service-kernel.sh [BUILD [ARMHF_BUILD]]   (build/armhf)
set -eu
export ARM_VM_CLOCK="${ARM_VM_CLOCK:-instructions}"
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/armhf}
also=${2:-}
services=${BENCH_SERVICES:-1000}
rounds=${BENCH_ROUNDS:-21}
if [ -n "$also" ]; then
    exec "$repo/tools/arm-vm.sh" --also "$also" --run \
        "BENCH_ALSO=32-bit\ tool:/vantor32/bin/service:/vantor32/tests/service_kernel_bare_list \
tests/service_kernel_bench $services $rounds" "$build"
fi
exec "$repo/tools/arm-vm.sh" --run "tests/service_kernel_bench $services $rounds" "$build"
