#!/bin/sh
# Where "service list" over 1,000 services spends its instructions on the
# host socket: the tool and the bare client making the same transactions
# (service/bench/bare_list.cpp) each run once under valgrind's callgrind
# against one service manager. The costs are split into each program's own
# code, the host stand-ins of the platform's libraries, and the rest, start-up
# and exit (tools/callgrind-split.awk). The profiles stay in BUILD/profile for
# callgrind_annotate.
# Usage: tools/profile-service.sh [BUILD]   (build; the bare client built)
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bounds.env
. "$repo/tools/bounds.env"
build=$(cd "${1:-$repo/build}" && pwd)
services=${PROFILE_SERVICES:-1000}
top=${PROFILE_TOP:-8}
die() { echo "profile-service: $*" >&2 && exit 1; }
command -v valgrind >/dev/null || die "valgrind is missing: run make deps"
for program in bin/service bin/servicemanager tests/service_bare_list; do
    [ -x "$build/$program" ] || die "$build/$program not built: run make profile"
done
mkdir -p "$build/profile"
work=$(mktemp -d)
manager=''
trap '[ -z "$manager" ] || kill "$manager" 2>/dev/null; rm -rf "$work"' EXIT

awk -v n="$services" 'BEGIN { for (i = 0; i < n; i++) printf "service.%05d:org.example.IBench%d\n", i, i % 7 }' \
    >"$work/services"
"$build/bin/servicemanager" --services "$work/services" "$work/socket" >"$work/ready" &
manager=$!
look_again=0.1 # s: tries counts tenths of a second
tries=0
until [ -s "$work/ready" ]; do
    tries=$((tries + 1))
    [ $tries -le $((CHILD_WAIT_S * 10)) ] || die "the service manager did not start"
    sleep "$look_again"
done

# profile NAME PROGRAM: one run of PROGRAM list, its output kept beside.
profile() {
    HOST_BINDER_SOCKET=$work/socket valgrind --tool=callgrind \
        --callgrind-out-file="$build/profile/$1.callgrind" "$2" list >"$work/$1.out" \
        2>"$work/$1.valgrind" || { cat "$work/$1.valgrind" >&2 && die "$1 failed"; }
    awk -v own="${2##*/}" -v top="$top" -f "$repo/tools/callgrind-split.awk" \
        "$build/profile/$1.callgrind" >"$work/$1.split"
}
profile service "$build/bin/service"
profile bare "$build/tests/service_bare_list"
cmp -s "$work/service.out" "$work/bare.out" || die "the tool and the bare client printed different lists"

# The figure named $2 of split $1.
figure() { awk -v key="$2" '$1 " " $2 == key || $1 == key { print $NF; exit }' "$work/$1.split"; }
echo "== service list, $services services on the host socket: instructions (callgrind)"
printf '  %-34s %12s %12s\n' "" tool "bare client"
for row in "total:total" "own code:half own" "host stand-ins:half stand-ins" \
    "the two together:half program" "start-up, exit and the rest:half rest"; do
    printf '  %-34s %12s %12s\n' "${row%%:*}" "$(figure service "${row#*:}")" \
        "$(figure bare "${row#*:}")"
done
for half in own:"the tool's own code" stand-ins:"the host stand-ins"; do
    echo "  top entries, ${half#*:} (its instructions and the C and C++ libraries' it calls):"
    awk -v half="${half%%:*}" '$1 == "entry" && $2 == half {
        name = $0; sub(/^entry [^ ]* [0-9]* /, "", name)
        printf "    %10s  %s\n", $3, substr(name, 1, 100) }' "$work/service.split"
done
echo "  profiles: $build/profile/{service,bare}.callgrind (callgrind_annotate FILE)"
