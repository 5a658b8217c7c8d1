#!/usr/bin/env bash
# Renders the desktop look into docs/screenshots/ under a private Xvfb display,
# at scale 1 and at scale 2 (high-density screens).
#   scripts/screenshots.sh [BUILD_DIR [NAME...]]
# With NAMEs, only the scenes whose output names start with one of them
# (e.g. "verify-email sign-in").
#
# Each scene is one line of SCENES: an output name, then a program (relative
# to the build directory) with its arguments. The program must accept
# "--screenshot FILE.png", draw its window, write the PNG and exit 0. Windows
# join by adding a line here (and, if they need one, a scene program).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-${BUILD_DIR:-build}}
OUT=docs/screenshots

SCENES=(
  "gallery tools/gallery/veltra-gallery --scene widgets"
  "entry-background tools/gallery/veltra-gallery --scene entry"
  "start-splash-en tools/start_scenes/veltra-start-scenes --scene splash --lang en"
  "start-splash-es tools/start_scenes/veltra-start-scenes --scene splash --lang es"
  "sign-in-en tools/start_scenes/veltra-start-scenes --scene login --lang en"
  "sign-in-es tools/start_scenes/veltra-start-scenes --scene login --lang es"
  "sign-in-error-en tools/start_scenes/veltra-start-scenes --scene login-error --lang en"
  "sign-in-error-es tools/start_scenes/veltra-start-scenes --scene login-error --lang es"
  "verify-email-en tools/start_scenes/veltra-start-scenes --scene verify --lang en"
  "verify-email-es tools/start_scenes/veltra-start-scenes --scene verify --lang es"
  "panel-empty-en tools/panel_scenes/veltra-panel-scenes --scene panel-empty --lang en"
  "panel-empty-es tools/panel_scenes/veltra-panel-scenes --scene panel-empty --lang es"
  "panel-clients-en tools/panel_scenes/veltra-panel-scenes --scene panel-clients --lang en"
  "panel-clients-es tools/panel_scenes/veltra-panel-scenes --scene panel-clients --lang es"
  "panel-relay-en tools/panel_scenes/veltra-panel-scenes --scene panel-relay --lang en"
  "panel-relay-es tools/panel_scenes/veltra-panel-scenes --scene panel-relay --lang es"
  "panel-error-en tools/panel_scenes/veltra-panel-scenes --scene panel-error --lang en"
  "panel-error-es tools/panel_scenes/veltra-panel-scenes --scene panel-error --lang es"
  "panel-configuring-en tools/panel_scenes/veltra-panel-scenes --scene panel-configuring --lang en"
  "panel-configuring-es tools/panel_scenes/veltra-panel-scenes --scene panel-configuring --lang es"
  "panel-relay-refused-en tools/panel_scenes/veltra-panel-scenes --scene panel-relay-refused --lang en"
  "panel-relay-refused-es tools/panel_scenes/veltra-panel-scenes --scene panel-relay-refused --lang es"
  "panel-not-server-en tools/panel_scenes/veltra-panel-scenes --scene panel-not-server --lang en"
  "panel-not-server-es tools/panel_scenes/veltra-panel-scenes --scene panel-not-server --lang es"
  "panel-linking-en tools/panel_scenes/veltra-panel-scenes --scene panel-linking --lang en"
  "panel-linking-es tools/panel_scenes/veltra-panel-scenes --scene panel-linking --lang es"
  "tray-menu-en tools/panel_scenes/veltra-panel-scenes --scene tray-menu --lang en"
  "tray-menu-es tools/panel_scenes/veltra-panel-scenes --scene tray-menu --lang es"
  "tray-notice-en tools/panel_scenes/veltra-panel-scenes --scene tray-notice --lang en"
  "tray-notice-es tools/panel_scenes/veltra-panel-scenes --scene tray-notice --lang es"
  "register-question-en tools/panel_scenes/veltra-panel-scenes --scene register-question --lang en"
  "register-question-es tools/panel_scenes/veltra-panel-scenes --scene register-question --lang es"
  "move-question-en tools/panel_scenes/veltra-panel-scenes --scene move-question --lang en"
  "move-question-es tools/panel_scenes/veltra-panel-scenes --scene move-question --lang es"
  "qr-dialog-en tools/panel_scenes/veltra-panel-scenes --scene qr-dialog --lang en"
  "qr-dialog-es tools/panel_scenes/veltra-panel-scenes --scene qr-dialog --lang es"
  "qr-dialog-remade-en tools/panel_scenes/veltra-panel-scenes --scene qr-dialog-remade --lang en"
  "qr-dialog-remade-es tools/panel_scenes/veltra-panel-scenes --scene qr-dialog-remade --lang es"
  "qr-dialog-missing-en tools/panel_scenes/veltra-panel-scenes --scene qr-dialog-missing --lang en"
)

if [ $# -gt 1 ]; then
  wanted=()
  for scene in "${SCENES[@]}"; do
    for prefix in "${@:2}"; do
      if [[ ${scene%% *} == "$prefix"* ]]; then wanted+=("$scene"); break; fi
    done
  done
  [ ${#wanted[@]} -gt 0 ] || { echo "no scene starts with: ${*:2}" >&2; exit 2; }
  SCENES=("${wanted[@]}")
fi

command -v Xvfb >/dev/null || { echo "Xvfb is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
# Build every scene program (the target is named after the program).
targets=$(for scene in "${SCENES[@]}"; do read -r _ program _ <<<"$scene"; basename "$program"; done | sort -u)
# shellcheck disable=SC2086 # one word per target
cmake --build "$BUILD_DIR" --target $targets -j2 >/dev/null

# A free display number and a private runtime folder.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
runtime=$(mktemp -d)
chmod 700 "$runtime"
Xvfb ":$display" -screen 0 1920x1400x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; rm -rf "$runtime"' EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

mkdir -p "$OUT"
status=0
for scene in "${SCENES[@]}"; do
  read -r name program args <<<"$scene"
  for scale in 1 2; do
    file="$OUT/$name@${scale}x.png"
    # shellcheck disable=SC2086 # the arguments are words by design
    if ! DISPLAY=":$display" XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" \
        timeout 60 "$BUILD_DIR/$program" $args --screenshot "$file"; then
      echo "failed: $name at scale $scale" >&2
      status=1
    fi
  done
done
exit $status
