#!/bin/sh
# Lays out the armhf deliverables as the device image holds them:
#   IMAGE/system/bin/agent, IMAGE/system/bin/service,
#   IMAGE/vendor/lib/hw/power.vantor.so
# stripped, and unstripped at the same paths under IMAGE-symbols.
# Usage: tools/image.sh [ARMHF_BUILD [IMAGE]]   (build/armhf, build/image)
set -eu
armhf=${1:-build/armhf}
image=${2:-build/image}
# Without trailing slashes, so that IMAGE-symbols lies beside IMAGE, not in it.
while [ "${armhf%/}" != "$armhf" ] && [ "$armhf" != / ]; do armhf=${armhf%/}; done
while [ "${image%/}" != "$image" ] && [ "$image" != / ]; do image=${image%/}; done
[ -n "$image" ] && [ "$image" != / ] || {
    echo "image: refusing to lay out the image at '$image'" >&2
    exit 2
}
symbols=$image-symbols
rm -rf "$image" "$symbols"
cmake --install "$armhf" --prefix "$symbols" --component device >/dev/null
cmake --install "$armhf" --prefix "$image" --component device --strip >/dev/null
# On the device the libraries are found without a RUNPATH.
for tree in "$image" "$symbols"; do
    cmake -DFILES="$(find "$tree" -type f | tr '\n' '|')" -P "$(dirname "$0")/../cmake/drop_runpath.cmake"
done
for file in system/bin/agent system/bin/service vendor/lib/hw/power.vantor.so; do
    [ -f "$image/$file" ] && [ -f "$symbols/$file" ] || {
        echo "image: $file missing" >&2
        exit 1
    }
done
echo "image: $image (stripped), $symbols (with symbols)"
