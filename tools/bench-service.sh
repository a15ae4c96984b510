#!/bin/sh
# Benchmark of "service list" over 1,000 and 10,000 services against a bare
# client making the same transactions (host build with Google Benchmark).
set -eu
build=${1:-build}
bench="$build/tests/service_list_bench"
if [ ! -x "$bench" ]; then
    echo "bench-service: $bench not built (needs libbenchmark-dev and a host build)" >&2
    exit 1
fi
echo "== service list: the tool against a bare client =="
exec "$bench" --benchmark_repetitions="${BENCH_REPETITIONS:-5}" \
    --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.5
