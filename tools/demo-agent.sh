#!/bin/sh
# Shows the pairing agent against the simulated Bluetooth daemon on a
# private bus: adapter mode with each kind of request, then device mode.
set -eu
build=${1:-build}
here=$(dirname "$0")
agent=$build/bin/agent
daemon=$build/bin/bluetooth-sim
dir=$(mktemp -d /tmp/agent-demo-XXXXXX)
bus_pid=
# The simulated daemon's time to take its name on the bus before the agent
# looks for it.
settle=0.5
trap 'if [ -n "$bus_pid" ]; then kill "$bus_pid"; fi; rm -rf "$dir"' EXIT

out=$(dbus-daemon --config-file="$here/../sim/bluetooth/bus.conf" --address="unix:dir=$dir" \
    --fork --print-address=1 --print-pid=1 2>/dev/null)
DBUS_SYSTEM_BUS_ADDRESS=$(echo "$out" | sed -n 1p)
bus_pid=$(echo "$out" | sed -n 2p)
export DBUS_SYSTEM_BUS_ADDRESS

echo "== agent: adapter mode =="
echo "(lines starting with \"daemon:\" are the simulated Bluetooth daemon; the rest is the agent)"
{
    echo "wait RegisterAgent"
    echo "ping"
    echo "call RequestPinCode /org/quillet/hci0/dev_00_11_22_33_44_55"
    echo "call RequestPasskey /org/quillet/hci0/dev_00_11_22_33_44_55"
    echo "call RequestConfirmation /org/quillet/hci0/dev_00_11_22_33_44_55 123456"
    echo "call Authorize /org/quillet/hci0/dev_00_11_22_33_44_55 0000110a-0000-1000"
    echo "call Cancel"
    echo "call Release"
} | "$daemon" &
daemon_pid=$!
sleep "$settle"
echo "$ agent --path /demo/agent 123456"
"$agent" --path /demo/agent 123456 2>&1 && status=0 || status=$?
wait "$daemon_pid"
echo "agent exit status: $status"

echo
echo "== agent: device mode =="
{
    echo "wait CreatePairedDevice"
    echo "ping"
    echo "call RequestPasskey /org/quillet/hci0/dev_00_11_22_33_44_55"
    echo "call Release"
} | "$daemon" &
daemon_pid=$!
sleep "$settle"
echo "$ agent 654321 00:11:22:33:44:55"
"$agent" 654321 00:11:22:33:44:55 2>&1 && status=0 || status=$?
wait "$daemon_pid"
echo "agent exit status: $status"
