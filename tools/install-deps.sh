#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need, when any
# is missing. As root it runs apt-get; otherwise it prints the one line to run.
set -eu

NATIVE=$(dpkg --print-architecture)
HOST_PKGS="build-essential cmake pkg-config git libgtest-dev libgmock-dev googletest
libbenchmark-dev clang libclang-rt-14-dev clang-format clang-tidy libdbus-1-dev:$NATIVE dbus-daemon
dbus-bin libsdbus-c++-dev libsystemd-dev blueprint-tools qemu-user util-linux
g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-system-arm cpio device-tree-compiler strace valgrind
shellcheck"
# The cross build links the simulated Bluetooth daemon for the 32-bit ARM guest
# against sdbus-c++ and libsystemd too; these multiarch packages sit beside
# the native ones.
ARMHF_PKGS="libc6:armhf libstdc++6:armhf libdbus-1-dev:armhf libsdbus-c++-dev:armhf
libsystemd-dev:armhf"
# And the same for the 64-bit ARM cross build (qemu-system-arm brings
# qemu-system-aarch64, qemu-user brings qemu-aarch64). Its guest's dbus-daemon
# is only downloaded and unpacked (tools/arm-vm.sh): installed, it would
# replace the host's.
ARM64_PKGS="libc6:arm64 libstdc++6:arm64 libdbus-1-dev:arm64 libsdbus-c++-dev:arm64
libsystemd-dev:arm64"

missing=""
for p in $HOST_PKGS $ARMHF_PKGS $ARM64_PKGS; do
    dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed ||
        missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages:$missing" >&2
    echo "Run as root: dpkg --add-architecture armhf && dpkg --add-architecture arm64 && apt-get update && apt-get install -y$missing" >&2
    exit 1
fi

echo "Installing:$missing"
dpkg --add-architecture armhf
dpkg --add-architecture arm64
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086 # a word per package
apt-get install -y -q --no-install-recommends $missing
