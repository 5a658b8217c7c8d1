#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Idempotent: prints nothing and changes nothing when all packages are present.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build ccache g++ pkg-config clang mold
  qt6-base-dev qt6-svg-dev qt6-websockets-dev qt6-httpserver-dev libqt6svgwidgets6
  libssl-dev libyaml-cpp-dev nlohmann-json3-dev libminiupnpc-dev libnatpmp-dev libcurl4-openssl-dev
  libsecret-1-dev qtkeychain-qt6-dev libgtest-dev libgmock-dev
  libqrencode-dev libpng-dev
  # run: WireGuard in userspace, router, network tools
  wireguard-tools wireguard-go miniupnpd miniupnpc iproute2 iptables nftables iputils-ping
  # demo: talks to the backend simulator
  curl python3
  # tests: display, keychain, mail, tray, screenshots, fuzzing runtime
  xvfb dbus gnome-keyring libsecret-tools python3-aiosmtpd openssl trayer imagemagick libclang-rt-14-dev
  # tests: QR decoder
  zbar-tools
  # desktop demo under Xvfb: types into the sign-in window
  xdotool
  # packaging
  dpkg-dev fakeroot file
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# miniupnpd asks debconf questions at install time; its service is not used (tests start their own).
echo "miniupnpd miniupnpd/start_daemon boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get update -qq
# No recommends: wireguard-tools would otherwise pull a whole kernel image.
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
