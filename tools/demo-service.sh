#!/bin/sh
# Demo of the service tool: a host service manager with a handful of
# services, then list, check and a call whose request and reply are shown.
set -eu
# shellcheck source=bounds.env
. "$(dirname "$0")/bounds.env"
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
dir=$(mktemp -d /tmp/service-demo.XXXXXX)
manager_pid=""
cleanup() {
    [ -n "$manager_pid" ] && kill "$manager_pid" 2>/dev/null && wait "$manager_pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM

cat >"$dir/services" <<'LIST'
# NAME:DESCRIPTOR[:BEHAVIOUR]
activity:android.app.IActivityManager
power:android.os.IPowerManager:status=-74
media.player:android.media.IMediaPlayerService:reply=0100000000000000
demo.echo:vantor.demo.IEcho:echo
legacy.daemon:@fail
LIST

"$bin/servicemanager" --log "$dir/log" --services "$dir/services" "$dir/binder" >"$dir/ready" &
manager_pid=$!
look_again=0.1 # s: tries counts tenths of a second
tries=0
until [ -s "$dir/ready" ]; do
    tries=$((tries + 1))
    if [ $tries -gt $((CHILD_WAIT_S * 10)) ]; then
        echo "demo-service: the service manager did not start" >&2
        exit 1
    fi
    sleep "$look_again"
done
export HOST_BINDER_SOCKET="$dir/binder"

step() {
    echo
    echo "\$ service $*"
    status=0
    "$bin/service" "$@" 2>&1 || status=$?
    echo "(exit status $status)"
}

echo "== service tool against the host service manager =="
cat "$dir/ready"
echo "Services (legacy.daemon answers no descriptor query):"
grep -v '^#' "$dir/services" | sed 's/^/  /'
step list
step check activity
step check missing.service
: >"$dir/log"
step call demo.echo 7 i32 42 s16 "héllo" null intent action=android.intent.action.VIEW \
    data=content://demo launchFlags=4096 categories=android.intent.category.DEFAULT
echo
echo "The transactions demo.echo received (target, code, flags, data in hex);"
echo "the echo service answers the request's own bytes, as printed above:"
sed 's/^/  /' "$dir/log"
echo
echo "A call whose transaction fails still prints its (empty) reply:"
step call power 1
echo
echo "A service with no descriptor cannot be called:"
step call legacy.daemon 1
