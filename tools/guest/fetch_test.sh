#!/bin/bash
# Two fetches into one empty download cache at once, with stand-ins for
# apt-get and apt-cache that make small packages slowly and a dpkg-deb that
# unpacks slowly: both must end with the whole package set unpacked, from one
# download. FETCH names the fetch program (default fetch.sh beside this file).
set -euo pipefail
fetch=${FETCH:-$(cd "$(dirname "$0")" && pwd)/fetch.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/apt-cache" <<'STUB'
#!/bin/sh
printf '%s\n  Depends: linux-image-6.1.0-99-armmp\n' "$2"
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
# apt-get download NAME:ABI...: a package holding /pkg/NAME for each.
[ "$1" = download ] || exit 100
pace=0.2 # a slow download: the two fetches overlap
echo x >>"$STUB_LOG"
shift
for wanted in "$@"; do
    name=${wanted%%:*} tree=$(mktemp -d)
    mkdir -p "$tree/DEBIAN" "$tree/pkg" && echo "$name" >"$tree/pkg/$name"
    printf 'Package: %s\nVersion: 1\nArchitecture: all\nMaintainer: t <t@example.org>\nDescription: t\n' \
        "$name" >"$tree/DEBIAN/control"
    sleep "$pace"
    dpkg-deb -b "$tree" "${name}_1_all.deb" >/dev/null && rm -rf "$tree"
done
STUB
cat >"$work/bin/dpkg-deb" <<'STUB'
#!/bin/sh
pace=0.2 # a slow unpack: the two fetches overlap
sleep "$pace"
exec /usr/bin/dpkg-deb "$@"
STUB
chmod +x "$work/bin"/*
export PATH=$work/bin:$PATH ARM_VM_DEBS=$work/debs STUB_LOG=$work/downloads

"$fetch" armhf "$work/a" >"$work/a.out" 2>&1 &
"$fetch" armhf "$work/b" >"$work/b.out" 2>&1 &
status=0
for _ in 1 2; do
    wait -n || { echo "a fetch failed:" && cat "$work"/?.out && status=1; }
done
wanted="linux-image-armmp linux-image-6.1.0-99-armmp busybox-static strace dbus-daemon libexpat1
    libselinux1 libpcre2-8-0 libaudit1 libcap-ng0 libapparmor1"
for run in a b; do
    for name in $wanted; do
        [ -f "$work/$run/root/pkg/$name" ] || { echo "run $run: $name not unpacked" && status=1; }
    done
done
downloads=$(wc -l <"$work/downloads")
[ "$downloads" -eq 1 ] || { echo "$downloads downloads, not 1" && status=1; }
[ $status -eq 0 ] && echo "fetch_test: two runs, one download, both unpacked"
exit $status
