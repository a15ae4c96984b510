#!/bin/sh
# Builds the deliverables a second time from a copy of the sources in another
# folder, host, armhf and arm64, and compares them byte for byte with the main
# build: no path, date or machine detail may reach a deliverable.
# Usage: tools/repro-check.sh [HOST_BUILD [ARMHF_BUILD [ARM64_BUILD]]]
#        (build, build/armhf, build/arm64)
set -eu
host=${1:-build}
armhf=${2:-build/armhf}
arm64=${3:-build/arm64}
here=$(pwd)
scratch=$(mktemp -d /tmp/vantor-repro.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/a/much/longer/folder/name
mkdir -p "$copy"
git ls-files -co --exclude-standard | grep -v '^build/' | cpio -pdm --quiet "$copy"

targets="agent service power_vantor"
files="bin/agent bin/service lib/hw/power.vantor.so"
configure() { # FOLDER [CMAKE ARGS]
    folder=$1
    shift
    cmake -S "$copy" -B "$copy/$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
        "$@" >/dev/null
    # shellcheck disable=SC2086 # a word per target
    cmake --build "$copy/$folder" -j "$(nproc)" --target $targets >/dev/null
}
configure build
configure build/armhf -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/armhf-toolchain.cmake"
configure build/arm64 -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/arm64-toolchain.cmake"

status=0
for pair in "$host:build" "$armhf:build/armhf" "$arm64:build/arm64"; do
    ours=${pair%%:*}
    theirs=$copy/${pair#*:}
    for file in $files; do
        if cmp -s "$here/$ours/$file" "$theirs/$file"; then
            echo "repro: $ours/$file identical"
        else
            echo "repro: $ours/$file DIFFERS from a build in another folder" >&2
            status=1
        fi
    done
done
exit $status
