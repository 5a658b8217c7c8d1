#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, integration, gui).
# Integration tests need root for network namespaces; they skip with a reason otherwise.
# The sanitizer and fuzz runs have their own commands (scripts/test-sanitizers.sh,
# scripts/fuzz.sh) in a second, clang build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
export QT_QPA_PLATFORM=offscreen
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" "$@"
