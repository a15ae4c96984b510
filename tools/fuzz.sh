#!/bin/sh
# Runs each libFuzzer target of a FUZZ=ON build (BUILD/fuzz/*_fuzz): first over
# its kept corpus, the folder fuzz/corpus/NAME beside its sources (inputs that
# once found a fault stay there as regression tests), then for a bounded time,
# about a minute in all. A crash fails the run and leaves its input in the
# scratch folder named in the output.
set -eu
build=${1:-build/fuzz}
here=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d /tmp/fuzz.XXXXXX)

fuzzers=$(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x 2>/dev/null | sort)
count=$(echo "$fuzzers" | grep -c . || true)
if [ "$count" -eq 0 ]; then
    echo "fuzz: no fuzz targets in $build/fuzz" >&2
    exit 1
fi
# FUZZ_TOTAL_SECONDS is shared among the targets; FUZZ_SECONDS sets each one's.
seconds=${FUZZ_SECONDS:-$((${FUZZ_TOTAL_SECONDS:-60} / count))}

status=0
for fuzzer in $fuzzers; do
    name=$(basename "$fuzzer")
    corpus=$(find "$here" -path "$here/build" -prune -o -type d -path "*/fuzz/corpus/$name" \
        -print | head -n 1)
    mkdir -p "$scratch/$name"
    echo "fuzz: $name: kept corpus ${corpus:-(none)}, then ${seconds}s"
    # -close_fd_mask=3: the target's own output goes nowhere; libFuzzer still reports.
    if [ -n "$corpus" ] && ! "$fuzzer" -close_fd_mask=3 "$corpus"/* \
        >"$scratch/$name.regression.log" 2>&1; then
        echo "fuzz: $name FAILED on its kept corpus; see $scratch/$name.regression.log" >&2
        tail -n 30 "$scratch/$name.regression.log" >&2
        status=1
        continue
    fi
    if ! "$fuzzer" -close_fd_mask=3 -max_total_time="$seconds" -print_final_stats=0 \
        -artifact_prefix="$scratch/$name-" "$scratch/$name" ${corpus:+"$corpus"} \
        >"$scratch/$name.log" 2>&1; then
        echo "fuzz: $name FAILED; the input is in $scratch/$name-*; keep it in" \
            "${corpus:-fuzz/corpus/$name} once fixed" >&2
        tail -n 30 "$scratch/$name.log" >&2
        status=1
    fi
done
[ $status -eq 0 ] && rm -rf "$scratch"
exit $status
