#!/bin/sh
# Checks the sources against .clang-format and Android.bp against bpfmt.
set -eu
cd "$(dirname "$0")/.."

files=$(git ls-files --cached --others --exclude-standard -- \
    '*.cpp' '*.h' | grep -E '^(agent|service|power|platform|sim)/' || true)
status=0
if [ -n "$files" ]; then
    clang-format --dry-run -Werror $files || status=1
fi
diff=$(bpfmt -d Android.bp) || status=1
if [ -n "$diff" ]; then
    echo "Android.bp is not formatted as bpfmt would:"
    echo "$diff"
    status=1
fi
[ $status -eq 0 ] && echo "lint: sources and Android.bp are formatted"
exit $status
