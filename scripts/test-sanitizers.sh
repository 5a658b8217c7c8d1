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
status=0
ctest --output-on-failure -j "${TEST_JOBS:-$(($(nproc) * 2))}" -L 'unit|integration' -E '^package_dpkg$' "$@" ||
  status=$?
[ "$status" -eq 0 ] && exit 0

# LeakSanitizer's own tracer (clang 14) now and then crashes while it stops
# the process at exit on a loaded machine: "Tracer caught signal 11", after
# the test itself passed and before any leak was looked for. Only when every
# failure is that one are those tests run once more; anything else stands.
read -r tracer other < <(awk '
  /^[0-9]+\/[0-9]+ Testing: / { out = ""; next }
  { out = out "\n" $0 }
  /^Test Failed\./ {
    if (out ~ /Tracer caught signal/ && out ~ /LeakSanitizer has encountered a fatal error/ && out ~ /\[  PASSED  \]/) tracer++
    else other++
  }
  END { print tracer + 0, other + 0 }' Testing/Temporary/LastTest.log)
if [ "$tracer" -gt 0 ] && [ "$other" -eq 0 ]; then
  echo "LeakSanitizer's tracer crashed at the exit of $tracer passing test(s); running them once more"
  ctest --output-on-failure --rerun-failed
  exit $?
fi
exit "$status"
