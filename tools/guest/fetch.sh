#!/bin/bash
# Fetches the guest's Debian packages of one ABI (the kernel, busybox, strace,
# and the message bus with the libraries the host's multiarch install lacks)
# and unpacks them into DEST/root; never installs them.
#   tools/guest/fetch.sh ABI DEST
# The .deb files are downloaded once per machine, with apt-get download, into
# ARM_VM_DEBS/ABI (default ~/.cache/vantor/arm-vm-debs/ABI), which every
# checkout shares. Runs hold that folder's lock while they use it: a shared
# one to read it, an exclusive one to fill it, and a download goes to a fresh
# folder that replaces the old one only under the exclusive lock.
set -euo pipefail
# shellcheck source=abi.sh
. "$(dirname "$0")/abi.sh"
[ $# -eq 2 ] || die "usage: tools/guest/fetch.sh ABI DEST"
ABI=$1 DEST=$2
set_machine "$ABI"
BUS_PACKAGES=(dbus-daemon libexpat1 libselinux1 libpcre2-8-0 libaudit1 libcap-ng0 libapparmor1)
WANTED="$KERNEL_PACKAGE busybox-static strace ${BUS_PACKAGES[*]}"
DEBS=${ARM_VM_DEBS:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/vantor/arm-vm-debs}/$ABI
LOG=$DEST/fetch.log

# Downloads the current kernel (the versioned package the meta package points
# at) and the rest into folder $1.
download() {
    local kernel
    kernel=$(apt-cache depends "$KERNEL_PACKAGE:$ABI" 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
    [ -n "$kernel" ] || { echo "apt knows no $KERNEL_PACKAGE:$ABI (architecture added?)" && return 1; }
    (cd "$1" && apt-get download "$KERNEL_PACKAGE:$ABI" "$kernel" "busybox-static:$ABI" \
        "strace:$ABI" "${BUS_PACKAGES[@]/%/:$ABI}")
}

# Fills $DEBS anew; run under the exclusive lock.
fill() {
    local new
    note "fetching $WANTED ($ABI) into $DEBS"
    rm -rf "$DEBS".new.* # left by a run that was stopped
    new=$(mktemp -d "$DEBS.new.XXXXXX") && chmod 755 "$new"
    # Package lists older than the archive name versions it no longer holds:
    # as root, refresh them once and try again.
    if ! download "$new" >>"$LOG" 2>&1; then
        [ "$(id -u)" -eq 0 ] || die "apt-get download failed; see $LOG"
        note "refreshing the package lists (apt-get update) and trying again"
        apt-get update -q >>"$LOG" 2>&1 || true
        rm -f "$new"/*.deb
        download "$new" >>"$LOG" 2>&1 || die "apt-get download failed; see $LOG"
    fi
    echo "$WANTED" >"$new/fetched"
    rm -rf "$DEBS" && mv "$new" "$DEBS"
}

mkdir -p "${DEBS%/*}" "$DEST" || die "cannot make ${DEBS%/*} (ARM_VM_DEBS) or $DEST"
[ "$(cat "$DEST/unpacked" 2>/dev/null)" = "$WANTED" ] && exit 0
exec 8>"$DEBS.lock"
flock -s 8
# The mark is read again under each lock: another run may have filled the
# folder while this one waited.
while [ "$(cat "$DEBS/fetched" 2>/dev/null)" != "$WANTED" ]; do
    flock -x 8
    [ "$(cat "$DEBS/fetched" 2>/dev/null)" = "$WANTED" ] || fill
    flock -s 8
done
rm -rf "$DEST/root" "$DEST/unpacked" && mkdir -p "$DEST/root"
for deb in "$DEBS"/*.deb; do dpkg-deb -x "$deb" "$DEST/root" || die "cannot unpack $deb"; done
echo "$WANTED" >"$DEST/unpacked"
