#!/usr/bin/env bash
# The Debian package, built by CPack from this build, installs and removes
# cleanly with dpkg: executables, assets and units in place, the commands
# run, and removal takes everything away (the package's data directory
# included: here a private one, handed to the maintainer scripts through
# VELTRA_CONFIG, so the machine's own /etc/veltra is never touched).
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
  [ -z "$installed" ] || dpkg -r veltra-server >/dev/null 2>&1 || true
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
deb=$(ls "$work"/out/*.deb)
size=$(stat -c %s "$deb")
echo "package: $(basename "$deb"), $size bytes"
# Small boards download and store it: stripped binaries keep it small.
[ "$size" -lt $((15 * 1024 * 1024)) ] || fail "package of $size bytes, over 15 MB"
dpkg-deb -x "$deb" "$work/files"
for exe in "$work"/files/usr/bin/*; do
  sections=$(readelf -S "$exe")
  ! grep -q "\.debug_" <<<"$sections" || fail "$(basename "$exe") carries debug information"
done
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/veltra ./usr/bin/veltra-setup ./usr/bin/upnp ./usr/bin/notify ./usr/bin/DDNS \
            ./usr/bin/veltra-server ./usr/lib/systemd/system/veltra-upnp.service \
            ./usr/lib/systemd/system/veltra-notify.service ./usr/share/veltra-server/assets/i18n/; do
  grep -q " $path\$" <<<"$contents" || grep -q " $path " <<<"$contents" || fail "$path not in the package"
done
grep -q "Depends:.*wireguard-tools" <<<"$(dpkg-deb -I "$deb")" || fail "no dependency on wireguard-tools"
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/prerm" ] || fail "no pre-removal script"

# A private data directory named like the real one, so removal deletes it.
mkdir -p "$work/etc/veltra"
cat >"$work/config.yaml" <<YAML
data_dir: $work/etc/veltra
wireguard:
  backend: native
  server_conf: $work/etc/wireguard/wgpkg$$.conf
firewall:
  manage: false
YAML
printf 'device_token: t\nemail: ana@example.com\nws_token: w\n' >"$work/etc/veltra/agent.yaml"
export VELTRA_CONFIG="$work/config.yaml"

dpkg_retry -i "$deb" || fail "dpkg -i"
installed=1
dpkg-query -W -f='${Status}' veltra-server | grep -q "install ok installed" || fail "not installed"
[ "$(/usr/bin/veltra --version)" = "$VELTRA_EXPECTED_VERSION" ] || fail "veltra --version"
[ "$(/usr/bin/veltra-setup --version)" = "$VELTRA_EXPECTED_VERSION" ] || fail "veltra-setup --version"
unit=/usr/lib/systemd/system/veltra-upnp.service
grep -qx "ExecStart=/usr/bin/upnp" "$unit" && grep -qx "User=root" "$unit" && grep -qx "Restart=on-failure" "$unit" \
  || fail "unit veltra-upnp"
set +e
/usr/bin/veltra status --quick >"$work/status.out" 2>&1
rc=$?
set -e
[ "$rc" -eq 2 ] || { cat "$work/status.out"; fail "status of a linked, stopped machine exited $rc"; }
grep -q "ana@example.com" "$work/status.out" || fail "status did not read the private data directory"

[ "$(/usr/bin/DDNS --help | head -c 6)" = "usage:" ] || fail "DDNS --help"

dpkg_retry -r veltra-server || fail "dpkg -r"
installed=""
for f in /usr/bin/veltra /usr/bin/veltra-setup /usr/bin/upnp /usr/bin/DDNS "$unit" /usr/share/veltra-server; do
  [ ! -e "$f" ] || fail "$f left behind"
done
[ ! -e "$work/etc/veltra" ] || fail "data directory left behind"
grep -q "Veltra Server desinstalado" "$work/dpkg.log" || { cat "$work/dpkg.log"; fail "pre-removal script did not run"; }
echo "OK: installed and removed cleanly"
