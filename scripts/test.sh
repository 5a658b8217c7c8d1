#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, integration, gui);
# then the unit and integration tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and every fuzzer for a bounded time (both in the
# clang build directory build-san/). Arguments select tests of the normal build
# only (ctest arguments, e.g. -L unit); such a run leaves out the other two steps.
# Integration tests need root for network namespaces; they skip with a reason otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
export QT_QPA_PLATFORM=offscreen
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" "$@")
if [ $# -gt 0 ]; then
  echo "Tests selected: the sanitizer and fuzz steps (scripts/test-sanitizers.sh, scripts/fuzz.sh) were not run."
  exit 0
fi
scripts/test-sanitizers.sh
scripts/fuzz.sh
