#!/bin/sh
# "service list" over 1,000 services on the kernel Binder driver against the
# bare client, and one round trip on the driver and on the socket: boots the
# ARM guest (tools/arm-vm.sh) on an armhf build and prints the figures.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/armhf}
services=${BENCH_SERVICES:-1000}
rounds=${BENCH_ROUNDS:-7}
exec "$repo/tools/arm-vm.sh" --run "tests/service_kernel_bench $services $rounds" "$build"
