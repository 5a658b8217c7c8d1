#!/usr/bin/env bash
# The desktop application against the backend simulator, with a ready-made
# account (demo@example.com / demo-password).
#   - With a display ($DISPLAY set): the sign-in window opens on it; sign in,
#     look around, and close the window to end the demo.
#   - VELTRA_DEMO_XVFB=1: on a private Xvfb display, the demo types the
#     account into the sign-in window itself, waits for the main window, and
#     saves a picture of the screen before and after (paths printed).
#   - Neither: this part is skipped, with a hint.
# The window speaks the caller's language (LC_ALL, LC_MESSAGES or LANG, when
# the catalogue has it; English otherwise); VELTRA_DEMO_LANG=es (or en, de,
# fr, gl, pt) chooses another.
# Everything lives in a private directory; every process started here is
# stopped by its pid at the end. As root, the simulator and the application
# run in a network namespace of their own, so that the server the window
# starts (wireguard-go, through wg-quick) and its forwarding rules never touch
# this machine's network; without root the window cannot start the server and
# says so.
set -euo pipefail
BUILD_DIR=${BUILD_DIR:-build}
SIM="$BUILD_DIR/tools/backend_sim/veltra-backend-sim"
APP="$BUILD_DIR/src/veltra-server"
MODULE="$BUILD_DIR/src/veltra-desktop.so"
EMAIL=demo@example.com
PASSWORD=demo-password
for p in "$SIM" "$APP" "$MODULE"; do
  [ -e "$p" ] || { echo "$(basename "$p") not built; skipped"; exit 0; }
done
if [ -z "${DISPLAY:-}" ] && [ "${VELTRA_DEMO_XVFB:-0}" != 1 ]; then
  echo "no display: skipped (run with VELTRA_DEMO_XVFB=1 to see the sign-in work under Xvfb)"
  exit 0
fi

work=$(mktemp -d)
chmod 700 "$work"
pids=()
ns=""
run=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$ns" ]; then
    # The tunnels first (the server's and the relay's): each wireguard-go ends
    # with its interface; one that does not is stopped by its pid. Their
    # control sockets are shared by every namespace, so none may stay behind.
    for link in $(ip -n "$ns" -o link show 2>/dev/null | awk -F': ' '{print $2}' | cut -d@ -f1); do
      [ "$link" = lo ] && continue
      ip -n "$ns" link del "$link" 2>/dev/null || true
      for _ in $(seq 30); do pgrep -xf "wireguard-go $link" >/dev/null || break; sleep 0.1; done
      for pid in $(pgrep -xf "wireguard-go $link"); do kill "$pid" 2>/dev/null || true; done
    done
    ip netns del "$ns" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$(id -u)" -eq 0 ] && command -v wireguard-go >/dev/null && command -v wg-quick >/dev/null; then
  ns=veltra-desk-$$
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  run=(ip netns exec "$ns" env WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go)
  echo "-- in network namespace $ns (the server the window starts stays there)"
fi

head -c 32 /dev/urandom | base64 >"$work/key"
"${run[@]}" "$SIM" --port 0 --key-file "$work/key" --no-save --account "$EMAIL:$PASSWORD" >"$work/sim.out" 2>"$work/sim.log" &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q 'listening on' "$work/sim.out" && break
  sleep 0.1
done
url=$(sed -n 's/.*listening on //p' "$work/sim.out")
[ -n "$url" ] || { cat "$work/sim.log"; echo "the simulator did not get ready"; exit 1; }

# The application reads config.ini beside itself: a private copy with its module.
mkdir "$work/app"
cp "$APP" "$MODULE" "$work/app/"
cat >"$work/app/config.ini" <<INI
[backend]
base_url = $url
[agent]
data_dir = $work/data
[session]
remember = false
[wireguard]
interface_name = vdemo0
[network]
probe_host = 127.0.0.1
probe_port = ${url##*:}
ip_echo_services = $url/__sim/none
INI

headless=0
if [ -z "${DISPLAY:-}" ]; then
  headless=1
  display=99
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=":$display"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
  mkdir -p "$work/runtime"
  chmod 700 "$work/runtime"
  export XDG_RUNTIME_DIR="$work/runtime"
fi

# The language: asked for, else the caller's, else English; the window
# titles the demo looks for are the catalogue's texts in that language.
caller=${LC_ALL:-${LC_MESSAGES:-${LANG:-}}}
lang=${VELTRA_DEMO_LANG:-${caller:0:2}}
[ -f "assets/i18n/$lang.json" ] || lang=en
case "$lang" in
  en) locale=en_US.UTF-8 ;; es) locale=es_ES.UTF-8 ;; de) locale=de_DE.UTF-8 ;;
  fr) locale=fr_FR.UTF-8 ;; gl) locale=gl_ES.UTF-8 ;; pt) locale=pt_PT.UTF-8 ;;
esac
if [ -z "${VELTRA_DEMO_LANG:-}" ] && [ "${caller:0:2}" = "$lang" ]; then locale=$caller; fi
# As a pattern for xdotool: X may hand a title that is not ASCII over in
# another encoding, so each such character matches anything.
title() {
  python3 -c 'import json, sys; d = json.load(open(sys.argv[1]))
print("".join(c if ord(c) < 128 else ".*" for c in d[sys.argv[2]][sys.argv[3]]))' "assets/i18n/$lang.json" "$1" "$2"
}
sign_in_title=$(title login window_title)
main_title=$(title main window_title)
register_title=$(title main register_title)

echo "-- desktop application against $url (account $EMAIL / $PASSWORD), in $lang"
LANG=$locale LC_ALL=$locale "${run[@]}" "$work/app/veltra-server" --no-admin 2>"$work/app.log" &
app=$!
pids+=($app)

if [ "$headless" = 0 ]; then
  echo "sign in with $EMAIL and $PASSWORD; close the windows to end the demo"
  wait "$app" || true
  exit 0
fi

shots=${VELTRA_DEMO_SHOTS:-$(mktemp -d /tmp/veltra-desktop-demo.XXXXXX)}
mkdir -p "$shots"
# The id of the window titled $1, after up to $2 looks 0.2 s apart; fails when none opened.
wait_window() {
  local id
  for _ in $(seq 1 "$2"); do
    id=$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}
window=$(wait_window "$sign_in_title" 300) || {
  echo "the sign-in window did not open"; cat "$work/app.log"; exit 1
}
sleep 0.5
import -window root "$shots/desktop-sign-in.png"
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
xdotool type --delay 20 "$EMAIL"
xdotool key Tab
xdotool type --delay 20 "$PASSWORD"
xdotool key Return
wait_window "$main_title" 100 >/dev/null || {
  echo "the main window did not open"; cat "$work/app.log"; exit 1
}
# The new account has no server yet: the window asks to register this computer.
box=$(wait_window "$register_title" 100) || box=""
if [ -n "$box" ]; then
  xdotool windowactivate --sync "$box" 2>/dev/null || xdotool windowfocus --sync "$box"
  xdotool key Return
  echo "registered this computer as the account's server"
fi
sleep 25  # registration, then the agent links and picks how clients get in
import -window root "$shots/desktop-signed-in.png"
echo "signed in: the sign-in window gave way to the server panel"
echo "pictures: $shots/desktop-sign-in.png, $shots/desktop-signed-in.png"
sed 's/^/  /' "$work/app.log"
