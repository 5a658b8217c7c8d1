#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time (VELTRA_FUZZ_SECONDS, set at
# the first configure; default 30 s each) in the sanitizer build directory.
# A crash leaves its input in build-san/fuzz-artifacts/: add it to the target's
# corpus in the repo, so that the replay test of the normal build keeps it fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/sanitizer-env.sh
san_build
cd "$SAN_BUILD_DIR"
# One fuzzer per core: each gets its whole time on a core of its own.
ctest --output-on-failure -j "$(nproc)" -L '^fuzz$' "$@"
