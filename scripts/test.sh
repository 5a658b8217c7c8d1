#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, integration, gui);
# then the unit and integration tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and every fuzzer for a bounded time, in a second,
# clang build directory (scripts/test-sanitizers.sh, scripts/fuzz.sh).
# Integration tests need root for network namespaces; they skip with a reason otherwise.
# Arguments go to ctest and choose tests of the normal build only: the
# sanitizer and fuzz runs are then left out (and the script says so).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
export QT_QPA_PLATFORM=offscreen
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" "$@")
if [ $# -gt 0 ]; then
  echo "ctest arguments given: the sanitizer and fuzz runs are left out" \
       "(scripts/test-sanitizers.sh, scripts/fuzz.sh run them)."
  exit 0
fi
echo "== Unit and integration tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/test-sanitizers.sh
echo "== Fuzzers, each for a bounded time"
scripts/fuzz.sh
