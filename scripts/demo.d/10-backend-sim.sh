#!/usr/bin/env bash
# The backend simulator: sign in and ask for the provisioning record. As root
# in a network namespace of its own (loopback only); otherwise on this
# machine's loopback, which no other machine reaches either.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build}
SIM="$BUILD_DIR/tools/backend_sim/veltra-backend-sim"
if [ ! -x "$SIM" ]; then
  echo "backend simulator not built (needs Qt6::HttpServer); skipped"
  exit 0
fi
work=$(mktemp -d)
sim_pid=""
ns=""
in_ns=()
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  [ -z "$ns" ] || ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if [ "$(id -u)" -eq 0 ]; then
  ns=vdemo-b$$
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  in_ns=(ip netns exec "$ns")
  echo "-- in network namespace $ns"
fi

head -c 32 /dev/urandom | base64 > "$work/key"
"${in_ns[@]}" "$SIM" --port 0 --key-file "$work/key" --state "$work/state.json" \
  --account demo@example.com:demo-password >"$work/out" 2>"$work/log" &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -q 'listening on' "$work/out" && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/log"; exit 1; }
  sleep 0.1
done
cat "$work/out"
url=$(sed -n 's/.*listening on //p' "$work/out")
[ -n "$url" ] || { echo "the simulator did not get ready"; exit 1; }

echo "-- sign-in: POST $url/api/login/"
login=$("${in_ns[@]}" curl -sS -X POST "$url/api/login/" -H 'Content-Type: application/json' -H 'X-Service: Veltra' \
  --data '{"username": "demo@example.com", "password": "demo-password"}')
echo "$login" | python3 -c 'import json,sys; d=json.load(sys.stdin); print("user:", json.dumps(d["user"]))'
token=$(echo "$login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

echo "-- provisioning: GET $url/api/veltra/provisioning/?vpn_port=51820"
"${in_ns[@]}" curl -sS "$url/api/veltra/provisioning/?vpn_port=51820&device_id=demo-device" \
  -H "Authorization: Bearer $token" -H 'X-Service: Veltra' -H 'X-Device-Id: demo-device'
echo
echo "-- register this device: POST $url/api/veltra/device/register/"
"${in_ns[@]}" curl -sS -X POST "$url/api/veltra/device/register/" -H "Authorization: Bearer $token" \
  -H 'X-Service: Veltra' -H 'X-Device-Id: demo-device' -H 'Content-Type: application/json' \
  --data '{"device_id": "demo-device", "device_name": "demo", "platform": "Linux", "agent_version": "3.0.2", "listen_port": 51820, "server_public_key": null, "replace": false}' \
  | python3 -c 'import json,sys; d=json.load(sys.stdin); print("state:", d["state"], "replaced:", d["replaced"], "ws_token:", d["ws_token"][:24] + "...")'
