#!/usr/bin/env bash
# The headless product on one machine: the backend simulator, veltra-setup
# linking this machine, the agent's commands running, and veltra status
# reporting. Everything lives in a private directory and every process
# started here is stopped by its pid at the end.
#
# As root the whole of it runs in network namespaces it makes: the
# simulator, veltra-setup, notify (whose status messages look for a router
# over SSDP multicast), veltra status and veltra unlink in one with only
# loopback and a veth to a second, where a client connects through the
# tunnel. Nothing of the demo reaches this machine's network.
# Without root only what stays on loopback runs: the simulator, and
# veltra-setup refusing before the backend hears of this machine; what is
# left out is said.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build}
BIN="$BUILD_DIR/src/ostrel"
SIM="$BUILD_DIR/tools/backend_sim/veltra-backend-sim"
for p in "$SIM" "$BIN/veltra-setup" "$BIN/veltra"; do
  [ -x "$p" ] || { echo "$(basename "$p") not built; skipped"; exit 0; }
done
EMAIL=demo@example.com
PASSWORD=demo-password

work=$(mktemp -d)
pids=()
NS_SRV=vdemo-s$$
NS_CLI=vdemo-c$$
WG_SRV=wgdemo$$
WG_CLI=wgcli$$
namespaces=""
in_srv=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$namespaces" ]; then
    # Each wireguard-go ends with its interface; one that does not is
    # stopped by its pid (their control sockets are shared by every namespace).
    for pair in "$NS_CLI:$WG_CLI" "$NS_SRV:$WG_SRV"; do
      ip -n "${pair%%:*}" link del "${pair#*:}" 2>/dev/null || true
      for _ in $(seq 30); do pgrep -xf "wireguard-go ${pair#*:}" >/dev/null || break; sleep 0.1; done
      for pid in $(pgrep -xf "wireguard-go ${pair#*:}"); do kill "$pid" 2>/dev/null || true; done
    done
    ip netns del "$NS_CLI" 2>/dev/null || true
    ip netns del "$NS_SRV" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

root=""
[ "$(id -u)" -eq 0 ] && root=1
if [ -n "$root" ]; then
  echo "-- network namespaces $NS_SRV (the server's: simulator, commands, agent) and $NS_CLI (a client),"
  echo "   joined by a veth; nothing of the demo reaches this machine's network"
  namespaces=1
  ip netns add "$NS_SRV"
  ip netns add "$NS_CLI"
  ip link add vds$$ netns "$NS_SRV" type veth peer name vdc$$ netns "$NS_CLI"
  ip -n "$NS_SRV" addr add 10.203.0.1/30 dev vds$$
  ip -n "$NS_CLI" addr add 10.203.0.2/30 dev vdc$$
  for ns in "$NS_SRV" "$NS_CLI"; do ip -n "$ns" link set lo up; done
  ip -n "$NS_SRV" link set vds$$ up
  ip -n "$NS_CLI" link set vdc$$ up
  in_srv=(ip netns exec "$NS_SRV")
fi

head -c 32 /dev/urandom | base64 >"$work/key"
"${in_srv[@]}" "$SIM" --port 0 --key-file "$work/key" --no-save --account "$EMAIL:$PASSWORD" \
  >"$work/sim.out" 2>"$work/sim.log" &
pids+=($!)
for _ in $(seq 1 100); do grep -q 'listening on' "$work/sim.out" && break; sleep 0.1; done
url=$(sed -n 's/.*listening on //p' "$work/sim.out")
[ -n "$url" ] || { cat "$work/sim.log"; echo "the simulator did not get ready"; exit 1; }
port=${url##*:}
echo "backend simulator: $url${root:+ (in $NS_SRV)}"
# No router ports for this account: releasing them would look for a router.
"${in_srv[@]}" curl -sS -X POST "$url/__sim/accounts" -H 'Content-Type: application/json' \
  --data "{\"email\": \"$EMAIL\", \"vpn_name\": \"Demo\", \"upnp_config\": []}" >/dev/null

if [ -z "$root" ]; then
  echo "Not root: no network namespace can be made, so only what stays on loopback runs."
  echo "Left out: the WireGuard server, notify (its status messages look for a router on the network),"
  echo "an order creating a client, that client connecting, veltra status and veltra unlink."
  echo "Reduced demo: veltra-setup refuses before the backend hears of this machine."
fi

mkdir -p "$work/veltra"
cat >"$work/config.yaml" <<YAML
data_dir: $work/veltra
upnp_conf: $work/veltra/UPNP_conf.yaml
key_file: $work/key
backend:
  url: $url
wireguard:
  backend: native
  interface: $WG_SRV
  server_conf: $work/wireguard/$WG_SRV.conf
  endpoint_host: 10.203.0.1
  configs_dir: $work/clients
firewall:
  manage: false
relay:
  enabled: false
network:
  probe_host: 127.0.0.1
  probe_port: $port
  ip_echo_services: [http://127.0.0.1:9]
YAML
export VELTRA_CONFIG="$work/config.yaml"

echo
echo "\$ veltra-setup -e $EMAIL --password-stdin --yes --no-relay"
if [ -z "$root" ]; then
  printf '%s\n' "$PASSWORD" | "$BIN/veltra-setup" -e "$EMAIL" --password-stdin --yes --no-relay \
    || echo "(exit $?: not linked)"
  exit 0
fi
printf '%s\n' "$PASSWORD" | "${in_srv[@]}" "$BIN/veltra-setup" -e "$EMAIL" --password-stdin --yes --no-relay
if [ -x "$BIN/notify" ] && command -v wireguard-go >/dev/null && command -v wg-quick >/dev/null; then
  echo
  echo "-- the server on wireguard-go in $NS_SRV"
  "${in_srv[@]}" env WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
    wg-quick up "$work/wireguard/$WG_SRV.conf" >"$work/wgquick.log" 2>&1 || { cat "$work/wgquick.log"; exit 1; }

  echo "-- notify connects both channels; the simulator sends an order: add client 'movil'"
  "${in_srv[@]}" "$BIN/notify" >"$work/notify.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 150); do
    n=$("${in_srv[@]}" curl -sS "$url/__sim/channels" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
    [ "$n" -ge 2 ] && break
    sleep 0.2
  done
  "${in_srv[@]}" curl -sS -X POST "$url/__sim/orders" -H 'Content-Type: application/json' \
    --data '{"order": {"mode": "add", "name": "movil"}}' >/dev/null
  for _ in $(seq 1 150); do [ -f "$work/clients/movil.conf" ] && break; sleep 0.2; done
  [ -f "$work/clients/movil.conf" ] || { cat "$work/notify.log"; echo "the order did not create the client"; exit 1; }
  echo "client file: $work/clients/movil.conf"

  echo "-- the client brought up in $NS_CLI, pinging the server through the tunnel"
  sed -e '/^DNS/d' -e 's|^AllowedIPs.*|AllowedIPs = 10.8.0.0/24|' "$work/clients/movil.conf" >"$work/$WG_CLI.conf"
  ip netns exec "$NS_CLI" env WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
    wg-quick up "$work/$WG_CLI.conf" >>"$work/wgquick.log" 2>&1 || { cat "$work/wgquick.log"; exit 1; }
  ip netns exec "$NS_CLI" ping -c 3 -W 2 10.8.0.1
  # The agent's state file comes with its first status message.
  for _ in $(seq 1 150); do [ -f "$work/veltra/estado.json" ] && break; sleep 0.2; done
else
  echo "(notify, wireguard-go or wg-quick missing: the server and its client are left out)"
fi

echo
echo "\$ veltra status --quick"
"${in_srv[@]}" "$BIN/veltra" status --quick || echo "(exit $?: linked, not serving)"
echo
echo "\$ veltra unlink --yes --password-stdin"
printf '%s\n' "$PASSWORD" | "${in_srv[@]}" "$BIN/veltra" unlink --yes --password-stdin
