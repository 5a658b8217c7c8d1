#!/usr/bin/env bash
# Prints the resident memory and the shared libraries of a running
# `veltra-server --agent`: the background agent must not pay for the desktop.
#
#   bench/agent_footprint.sh [path/to/veltra-server] [seconds]
#
# The agent runs as root inside a network namespace of its own (loopback only,
# backend and echo services pointed at a closed loopback port), so it touches
# neither the machine's firewall nor its network. Stopped by its pid.
set -euo pipefail
EXE=${1:-build/src/veltra-server}
WAIT=${2:-15}
[ "$(id -u)" = 0 ] || { echo "needs root (network namespace)" >&2; exit 1; }
EXE=$(readlink -f "$EXE")
NS=vfoot$$
DIR=$(mktemp -d)
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT
cp "$EXE" "$DIR/veltra-server"
cat >"$DIR/config.ini" <<INI
[backend]
base_url = http://127.0.0.1:9
[agent]
data_dir = $DIR/data
[wireguard]
interface_name = wgfoot$$
[network]
ip_echo_services = http://127.0.0.1:9
probe_host = 127.0.0.1
probe_port = 9
dynv6_url = http://127.0.0.1:9
INI
mkdir -m 700 "$DIR/data"
printf 'device_token: t\nemail: ana@example.com\nws_token: w\n' >"$DIR/data/agent.yaml"
ip netns add "$NS"
ip -n "$NS" link set lo up
ip netns exec "$NS" "$DIR/veltra-server" --agent --no-admin 2>"$DIR/agent.err" &
PID=$!
sleep "$WAIT"
kill -0 "$PID" 2>/dev/null || { echo "agent ended early:" >&2; cat "$DIR/agent.err" >&2; exit 1; }
echo "executable:       $(stat -c %s "$EXE") bytes"
grep -E '^(VmRSS|VmHWM|RssAnon|RssFile)' "/proc/$PID/status"
libs=$(awk '$6 ~ /\.so/ {print $6}' "/proc/$PID/maps" | sort -u)
echo "shared libraries: $(echo "$libs" | wc -l)"
echo "$libs" | sed 's/^/  /'
if echo "$libs" | grep -Eq 'libQt6(Gui|Widgets|Svg)'; then echo "DESKTOP LIBRARIES LOADED"; else echo "no Qt Gui/Widgets/Svg loaded"; fi
