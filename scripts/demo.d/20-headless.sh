#!/usr/bin/env bash
# The headless product on one machine: the backend simulator on loopback,
# veltra-setup linking this machine, the agent's commands running, and
# veltra status reporting. Everything lives in a private directory and every
# process started here is stopped at the end.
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
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

head -c 32 /dev/urandom | base64 >"$work/key"
"$SIM" --port 0 --key-file "$work/key" --no-save --account "$EMAIL:$PASSWORD" >"$work/sim.out" 2>"$work/sim.log" &
pids+=($!)
for _ in $(seq 1 100); do grep -q 'listening on' "$work/sim.out" && break; sleep 0.1; done
url=$(sed -n 's/.*listening on //p' "$work/sim.out")
[ -n "$url" ] || { cat "$work/sim.log"; echo "the simulator did not get ready"; exit 1; }
port=${url##*:}
echo "backend simulator: $url"
# No router ports for this account: releasing them would look for a router
# on the real network.
curl -sS -X POST "$url/__sim/accounts" -H 'Content-Type: application/json' \
  --data "{\"email\": \"$EMAIL\", \"vpn_name\": \"Demo\", \"upnp_config\": []}" >/dev/null

if [ "$(id -u)" -ne 0 ]; then
  echo "Not root: the WireGuard server, the firewall and the agent's services need root."
  echo "Reduced demo: link this machine and show its state from a private data directory."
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
  interface: wgdemo$$
  server_conf: $work/wireguard/wgdemo$$.conf
  configs_dir: $work/clients
firewall:
  manage: false
network:
  probe_host: 127.0.0.1
  probe_port: $port
  ip_echo_services: [http://127.0.0.1:9]
YAML
export VELTRA_CONFIG="$work/config.yaml"

echo
echo "\$ veltra-setup -e $EMAIL --password-stdin --yes --no-relay"
printf '%s\n' "$PASSWORD" | "$BIN/veltra-setup" -e "$EMAIL" --password-stdin --yes --no-relay
echo
echo "\$ veltra status --quick"
"$BIN/veltra" status --quick || echo "(exit $?: linked, not serving: systemd does not run this machine)"
echo
echo "\$ veltra unlink --yes --password-stdin"
if [ "$(id -u)" -eq 0 ]; then
  printf '%s\n' "$PASSWORD" | "$BIN/veltra" unlink --yes --password-stdin
else
  echo "(skipped: unlink needs root)"
fi
