#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer (clang, -O1, no
# desktop) into build-san/ and runs the unit and integration tests there. Any
# sanitizer report fails its test. Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sanitizer-env.sh
san_build
cd "$SAN_BUILD_DIR"
# The package test builds a .deb from the normal build; it says nothing about memory.
ctest --output-on-failure -j "${TEST_JOBS:-$(($(nproc) * 2))}" -L 'unit|integration' -E '^package_dpkg$' "$@"
