#!/bin/sh
# Checks the sources against .clang-format, Android.bp against bpfmt, the
# shell scripts with shellcheck, and the deliverables and host stand-ins
# against .clang-tidy. Usage: lint.sh [BUILD]
# BUILD is a host build folder (default build/), configured here first so that
# its compile_commands.json names the files as they are now.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}

files=$(git ls-files --cached --others --exclude-standard -- \
    '*.cpp' '*.h' | grep -E '^(agent|service|power|platform|sim|harness)/' || true)
status=0
if [ -n "$files" ]; then
    # shellcheck disable=SC2086 # a word per file; the paths hold no blanks
    clang-format --dry-run -Werror $files || status=1
fi
diff=$(bpfmt -d Android.bp) || status=1
if [ -n "$diff" ]; then
    echo "Android.bp is not formatted as bpfmt would:"
    echo "$diff"
    status=1
fi
[ $status -eq 0 ] && echo "lint: sources and Android.bp are formatted"

# Every script, the sourced ones followed from where each lives; a finding
# is fixed or waived on its line with the reason.
scripts=$(git ls-files --cached --others --exclude-standard -- '*.sh' tools/guest/init .ci/run)
# shellcheck disable=SC2086 # a word per script; the paths hold no blanks
if shellcheck -x -P SCRIPTDIR $scripts; then
    echo "lint: shellcheck found nothing"
else
    status=1
fi

# clang-tidy reads the compiler flags of each file from the host build.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" >/dev/null
else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# Product code only: the tests, their fixtures and child runners, the
# benchmarks, the fuzz targets and the simulated peers are left out to keep the
# run short (about a minute on two cores); the headers the product code
# includes are checked through it.
tidy_files=$(git ls-files --cached --others --exclude-standard -- \
    'agent/*.cpp' 'service/*.cpp' 'power/*.cpp' 'platform/*.cpp' |
    grep -Ev '(_test|_bench|_fixture|_test_support)\.cpp$|/(fuzz|bench|testing)/' || true)
# One clang-tidy per file, as many at once as there are processors; a file's
# findings are printed together, and only when it has any.
# shellcheck disable=SC2016 # expanded by the shell that xargs starts
tidy_one='out=$(clang-tidy -p "$0" --quiet "$1" 2>&1) && exit 0
printf "%s\n" "$out" | grep -Ev "^[0-9]+ warnings? (generated|treated as errors)\.$"
exit 1'
# shellcheck disable=SC2086 # a word per file
if printf '%s\n' $tidy_files | xargs -P "$(nproc)" -n 1 sh -c "$tidy_one" "$build"; then
    echo "lint: clang-tidy found nothing"
else
    status=1
fi
exit $status
