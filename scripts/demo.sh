#!/usr/bin/env bash
# Installs what is missing, builds, and shows the system working on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
for step in scripts/demo.d/*.sh; do
  [ -e "$step" ] || continue
  echo "== $(basename "$step" .sh)"
  BUILD_DIR="$BUILD_DIR" bash "$step"
done
