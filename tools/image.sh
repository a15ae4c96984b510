#!/bin/sh
# Lays out the deliverables as the device image holds them: the programs and
# the module of BUILD, and the module of SECOND_ABI_BUILD when given (the
# 64-bit device: BUILD is the arm64 build, SECOND_ABI_BUILD the armhf one):
#   IMAGE/system/bin/agent, IMAGE/system/bin/service,
#   IMAGE/vendor/lib/hw/power.vantor.so (32-bit),
#   IMAGE/vendor/lib64/hw/power.vantor.so (64-bit)
# stripped, and unstripped at the same paths under IMAGE-symbols.
# Usage: tools/image.sh [BUILD [IMAGE [SECOND_ABI_BUILD]]]   (build/armhf, build/image)
set -eu
build=${1:-build/armhf}
image=${2:-build/image}
second=${3:-}
# Without trailing slashes, so that IMAGE-symbols lies beside IMAGE, not in it.
trim() {
    path=$1
    while [ "${path%/}" != "$path" ] && [ "$path" != / ]; do path=${path%/}; done
    printf '%s\n' "$path"
}
build=$(trim "$build")
image=$(trim "$image")
if [ -z "$image" ] || [ "$image" = / ]; then
    echo "image: refusing to lay out the image at '$image'" >&2
    exit 2
fi
symbols=$image-symbols
rm -rf "$image" "$symbols"
# install FOLDER COMPONENT: the component of that build, both ways.
install() {
    cmake --install "$1" --prefix "$symbols" --component "$2" >/dev/null
    cmake --install "$1" --prefix "$image" --component "$2" --strip >/dev/null
}
install "$build" programs
install "$build" module
[ -z "$second" ] || install "$(trim "$second")" module
# On the device the libraries are found without a RUNPATH.
for tree in "$image" "$symbols"; do
    cmake -DFILES="$(find "$tree" -type f | tr '\n' '|')" -P "$(dirname "$0")/../cmake/drop_runpath.cmake"
done
# The module's folder for a build: lib64 for ELF class 2 (64-bit).
module_of() {
    if [ "$(od -An -j4 -N1 -tu1 "$1/lib/hw/power.vantor.so" | tr -d ' ')" = 2 ]; then
        echo vendor/lib64/hw/power.vantor.so
    else
        echo vendor/lib/hw/power.vantor.so
    fi
}
expected="system/bin/agent system/bin/service $(module_of "$build")"
[ -z "$second" ] || expected="$expected $(module_of "$(trim "$second")")"
for file in $expected; do
    if [ ! -f "$image/$file" ] || [ ! -f "$symbols/$file" ]; then
        echo "image: $file missing" >&2
        exit 1
    fi
done
echo "image: $image (stripped), $symbols (with symbols)"
