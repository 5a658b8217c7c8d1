#!/usr/bin/env bash
# The Debian package, built by CPack from this build, installs, removes and
# purges cleanly with dpkg: executables, assets and units in place, the
# commands run; removal keeps configuration and credentials (installing again
# serves again without a new setup), purge takes everything away. The data
# directory is a private one, handed to the maintainer scripts through
# VELTRA_CONFIG, so the machine's own /etc/veltra is never touched.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SKIP=77
[ "$(id -u)" -eq 0 ] || { echo "SKIP: dpkg -i needs root"; exit $SKIP; }
for tool in cpack dpkg-deb dpkg-shlibdeps fakeroot readelf; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing (scripts/install-deps.sh)"; exit $SKIP; }
done
if dpkg-query -W -f='${Status}' veltra-server 2>/dev/null | grep -q "ok installed"; then
  echo "SKIP: a veltra-server package is already installed on this machine"; exit $SKIP
fi
for f in /usr/bin/veltra /usr/bin/veltra-setup /usr/bin/upnp /usr/bin/notify /usr/bin/DDNS /usr/bin/veltra-server; do
  [ ! -e "$f" ] || { echo "SKIP: $f exists outside the package"; exit $SKIP; }
done

work=$(mktemp -d)
installed=""
cleanup() {
  [ -z "$installed" ] || dpkg -P veltra-desktop veltra-server >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# dpkg waits for no one: another install running on this machine is retried.
dpkg_retry() {
  for _ in $(seq 1 30); do
    if dpkg "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -q "lock" "$work/dpkg.log" || { cat "$work/dpkg.log"; return 1; }
    sleep 2
  done
  cat "$work/dpkg.log"; return 1
}

cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/veltra-server_*.deb)
desktop_deb=$(ls "$work"/out/veltra-desktop_*.deb 2>/dev/null || true)
for d in $deb $desktop_deb; do
  size=$(stat -c %s "$d")
  echo "package: $(basename "$d"), $size bytes"
  # Small boards download and store it: stripped binaries keep it small.
  [ "$size" -lt $((15 * 1024 * 1024)) ] || fail "$(basename "$d") of $size bytes, over 15 MB"
done
dpkg-deb -x "$deb" "$work/files"
for exe in "$work"/files/usr/bin/*; do
  sections=$(readelf -S "$exe")
  ! grep -q "\.debug_" <<<"$sections" || fail "$(basename "$exe") carries debug information"
done
contents=$(dpkg-deb -c "$deb")
has() { grep -q " $2\$" <<<"$1" || grep -q " $2 " <<<"$1"; }
for path in ./usr/bin/veltra ./usr/bin/veltra-setup ./usr/bin/upnp ./usr/bin/notify ./usr/bin/DDNS \
            ./usr/bin/veltra-server ./usr/lib/systemd/system/veltra-upnp.service \
            ./usr/lib/systemd/system/veltra-notify.service ./usr/share/veltra-server/assets/i18n/; do
  has "$contents" "$path" || fail "$path not in the server package"
done
# A server without a screen gets no GUI library: neither the window's
# module and its assets nor a dependency that would pull Qt Gui, X or mesa.
for path in ./usr/lib/veltra-server/veltra-desktop.so ./usr/share/veltra-server/assets/fonts/; do
  ! has "$contents" "$path" || fail "$path in the server package"
done
server_info=$(dpkg-deb -I "$deb")
depends=$(grep "^ Depends:" <<<"$server_info")
grep -q "wireguard-tools" <<<"$depends" || fail "no dependency on wireguard-tools"
for lib in libqt6gui libqt6widgets libqt6svg libqt6keychain libgl libx11 libxcb; do
  ! grep -qi "$lib" <<<"$depends" || fail "the server package depends on $lib: $depends"
done
# Metadata a Debian user reads: homepage, a long description, the licences
# in the machine-readable form (the fonts' and icons' with the desktop).
for info in "$server_info" ${desktop_deb:+"$(dpkg-deb -I "$desktop_deb")"}; do
  grep -q "^ Homepage: https://" <<<"$info" || fail "no Homepage"
  [ "$(sed -n '/^ Description:/,$p' <<<"$info" | grep -c '^  ')" -ge 3 ] || fail "no long description: $info"
done
has "$contents" ./usr/share/doc/veltra-server/copyright || fail "no copyright file"
head -1 "$work/files/usr/share/doc/veltra-server/copyright" \
  | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" || fail "copyright format"
if [ -n "$desktop_deb" ]; then
  dpkg-deb -x "$desktop_deb" "$work/desktop-files"
  for licence in "License: Expat" "License: Apache-2.0" "License: OFL-1.1"; do
    grep -qx "$licence" "$work/desktop-files/usr/share/doc/veltra-desktop/copyright" || fail "desktop copyright: $licence"
  done
fi
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/prerm" ] || fail "no pre-removal script"
if [ -n "$desktop_deb" ]; then
  desktop_contents=$(dpkg-deb -c "$desktop_deb")
  for path in ./usr/lib/veltra-server/veltra-desktop.so ./usr/share/applications/veltra-server.desktop \
              ./usr/share/icons/hicolor/scalable/apps/veltra-server.svg ./usr/share/veltra-server/assets/fonts/; do
    has "$desktop_contents" "$path" || fail "$path not in the desktop package"
  done
  desktop_depends=$(grep "^ Depends:" <<<"$(dpkg-deb -I "$desktop_deb")")
  grep -q "veltra-server (= $VELTRA_EXPECTED_VERSION)" <<<"$desktop_depends" || fail "desktop: $desktop_depends"
  grep -q "libqt6widgets" <<<"$desktop_depends" || fail "desktop without Qt Widgets: $desktop_depends"
fi

# A private data directory named like the real one, so that purge deletes
# it, with a file the user keeps there (the DDNS token) and a server file
# this system created (its creation note names it).
mkdir -p "$work/etc/veltra" "$work/etc/wireguard"
server_conf="$work/etc/wireguard/wgpkg$$.conf"
cat >"$work/config.yaml" <<YAML
data_dir: $work/etc/veltra
wireguard:
  backend: native
  server_conf: $server_conf
firewall:
  manage: false
YAML
printf 'device_token: t\nemail: ana@example.com\nws_token: w\n' >"$work/etc/veltra/agent.yaml"
printf 'token: mi-token-de-dynv6\n' >"$work/etc/veltra/ddns.yaml"
printf '[Interface]\nAddress = 10.8.0.1/24\nListenPort = 51820\n' >"$server_conf"
printf '%s' "$server_conf" >"$work/etc/veltra/servidor-wireguard-de-veltra"
export VELTRA_CONFIG="$work/config.yaml"
notes=/var/lib/veltra-server

dpkg_retry -i "$deb" || fail "dpkg -i"
installed=1
dpkg-query -W -f='${Status}' veltra-server | grep -q "install ok installed" || fail "not installed"
[ "$(/usr/bin/veltra --version)" = "$VELTRA_EXPECTED_VERSION" ] || fail "veltra --version"
[ "$(/usr/bin/veltra-setup --version)" = "$VELTRA_EXPECTED_VERSION" ] || fail "veltra-setup --version"
unit=/usr/lib/systemd/system/veltra-upnp.service
grep -qx "ExecStart=/usr/bin/upnp" "$unit" && grep -qx "User=root" "$unit" && grep -qx "Restart=on-failure" "$unit" \
  || fail "unit veltra-upnp"
# Neither unit restarts for ever on a machine not linked yet (exit status 2).
for u in veltra-upnp veltra-notify; do
  grep -qx "RestartPreventExitStatus=2" "/usr/lib/systemd/system/$u.service" || fail "$u restarts when not linked"
done
# The server's unit depends on the configured interface: a drop-in orders it.
! grep -q "wg-quick@" /usr/lib/systemd/system/veltra-notify.service || fail "veltra-notify names a fixed interface"
set +e
/usr/bin/veltra status --quick >"$work/status.out" 2>&1
rc=$?
set -e
[ "$rc" -eq 2 ] || { cat "$work/status.out"; fail "status of a linked, stopped machine exited $rc"; }
grep -q "ana@example.com" "$work/status.out" || fail "status did not read the private data directory"

[ "$(/usr/bin/DDNS --help | head -c 6)" = "usage:" ] || fail "DDNS --help"

# The window's package on top: its module, menu entry and icon come and go
# with it, the server stays.
if [ -n "$desktop_deb" ]; then
  dpkg_retry -i "$desktop_deb" || fail "dpkg -i veltra-desktop"
  [ -f /usr/lib/veltra-server/veltra-desktop.so ] && [ -f /usr/share/applications/veltra-server.desktop ] \
    || fail "desktop files not installed"
  ! command -v desktop-file-validate >/dev/null || desktop-file-validate /usr/share/applications/veltra-server.desktop \
    || fail "menu entry"
  dpkg_retry -r veltra-desktop || fail "dpkg -r veltra-desktop"
  [ ! -e /usr/lib/veltra-server/veltra-desktop.so ] && [ -x /usr/bin/veltra ] || fail "desktop removal"
fi

# Removal (apt-get remove): the programs and units go, configuration,
# credentials, the user's files and the server file stay.
dpkg_retry -r veltra-server || fail "dpkg -r"
for f in /usr/bin/veltra /usr/bin/veltra-setup /usr/bin/upnp /usr/bin/DDNS "$unit" /usr/share/veltra-server; do
  [ ! -e "$f" ] || fail "$f left behind by removal"
done
for f in agent.yaml ddns.yaml servidor-wireguard-de-veltra; do
  [ -f "$work/etc/veltra/$f" ] || fail "removal deleted $f"
done
[ -f "$server_conf" ] || fail "removal deleted the server file"
grep -q "Veltra Server quitado" "$work/dpkg.log" || { cat "$work/dpkg.log"; fail "pre-removal script did not run"; }
dpkg-query -W -f='${Status}' veltra-server | grep -q "config-files" || fail "not kept as config-files after removal"
grep -qx "$work/etc/veltra" "$notes/purgar" && grep -qx "$server_conf" "$notes/purgar" \
  || { cat "$notes/purgar"; fail "purge list"; }

# Installing again serves again: the machine is linked, no new setup.
dpkg_retry -i "$deb" || fail "dpkg -i after removal"
set +e
/usr/bin/veltra status --quick >"$work/status.out" 2>&1
rc=$?
set -e
[ "$rc" -eq 2 ] && grep -q "ana@example.com" "$work/status.out" || { cat "$work/status.out"; fail "linked after reinstall ($rc)"; }
[ ! -e "$notes/purgar" ] || fail "a stale purge list survives the reinstall"

# Purge (apt-get purge, from installed): what "veltra desinstalar" does.
dpkg_retry -P veltra-server || fail "dpkg -P"
installed=""
for f in /usr/bin/veltra "$unit" /usr/share/veltra-server "$work/etc/veltra" "$server_conf" "$notes"; do
  [ ! -e "$f" ] || fail "$f left behind by purge"
done
grep -q "no queda nada en este equipo" "$work/dpkg.log" || { cat "$work/dpkg.log"; fail "purge did not say so"; }
! dpkg-query -W -f='${Status}' veltra-server 2>/dev/null | grep -q "config-files" || fail "package still known after purge"
echo "OK: installed, removed, installed again and purged cleanly"
