#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, integration, gui);
# then the unit and integration tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and every fuzzer for a bounded time, in a second,
# clang build directory (scripts/test-sanitizers.sh, scripts/fuzz.sh).
# Integration tests need root for network namespaces; they skip with a reason otherwise.
# Arguments go to ctest and choose tests of the normal build only: the
# sanitizer and fuzz runs are then left out (and the script says so).
# At the end it prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."

STAGES=()
stage_start=$SECONDS
run_start=$SECONDS
# Records the stage that just ended and starts timing the next one.
stage_done() {
  STAGES+=("$(printf '%-44s %4d:%02d' "$1" $(((SECONDS - stage_start) / 60)) $(((SECONDS - stage_start) % 60)))")
  stage_start=$SECONDS
}
print_stages() {
  local status=$?
  echo "== Time per stage"
  for s in "${STAGES[@]}"; do echo "   $s"; done
  printf '   %-44s %4d:%02d\n' "total" $(((SECONDS - run_start) / 60)) $(((SECONDS - run_start) % 60))
  return $status
}
trap print_stages EXIT

scripts/install-deps.sh
stage_done "install what is missing"
scripts/build.sh
stage_done "build"
BUILD_DIR=${BUILD_DIR:-build}
export QT_QPA_PLATFORM=offscreen
# Most tests wait on real components (processes, sockets, timers) rather than
# compute: two at a time per core keeps both busy.
export TEST_JOBS=${TEST_JOBS:-$(($(nproc) * 2))}
if [ $# -gt 0 ]; then
  (cd "$BUILD_DIR" && ctest --output-on-failure -j "$TEST_JOBS" "$@")
  stage_done "tests"
  echo "ctest arguments given: the sanitizer and fuzz runs are left out" \
       "(scripts/test-sanitizers.sh, scripts/fuzz.sh run them)."
  exit 0
fi

# The sanitizer build compiles, at the lowest priority, while the normal suite
# runs: the suite mostly waits, and the build takes only the time it leaves.
SAN_LOG=$(mktemp /tmp/veltra-san-build.XXXXXX)
(nice -n 19 bash -c 'source scripts/sanitizer-env.sh && san_build' >"$SAN_LOG" 2>&1) &
san_pid=$!
suite_status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$TEST_JOBS") || suite_status=$?
stage_done "tests (sanitizer build alongside)"
echo "== Build with AddressSanitizer and UndefinedBehaviorSanitizer"
san_status=0
wait "$san_pid" || san_status=$?
tail -n 5 "$SAN_LOG"
[ "$san_status" -eq 0 ] || { cat "$SAN_LOG"; rm -f "$SAN_LOG"; echo "sanitizer build failed"; exit "$san_status"; }
rm -f "$SAN_LOG"
stage_done "sanitizer build (the rest of it)"
[ "$suite_status" -eq 0 ] || exit "$suite_status"
echo "== Unit and integration tests under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/test-sanitizers.sh
stage_done "sanitizer tests"
echo "== Fuzzers, each for a bounded time"
scripts/fuzz.sh
stage_done "fuzzers"
