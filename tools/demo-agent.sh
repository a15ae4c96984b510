#!/bin/sh
# Shows the pairing agent against the simulated Bluetooth daemon on a
# private bus: adapter mode with each kind of request, then device mode.
set -eu
build=${1:-build}
agent=$build/bin/agent
daemon=$build/bin/bluetooth-sim
dir=$(mktemp -d /tmp/agent-demo-XXXXXX)
bus_pid=
trap 'if [ -n "$bus_pid" ]; then kill "$bus_pid"; fi; rm -rf "$dir"' EXIT

cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF
out=$(dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=1 --print-pid=1 2>/dev/null)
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
sleep 0.5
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
sleep 0.5
echo "$ agent 654321 00:11:22:33:44:55"
"$agent" 654321 00:11:22:33:44:55 2>&1 && status=0 || status=$?
wait "$daemon_pid"
echo "agent exit status: $status"
