# Sourced by scripts/test-sanitizers.sh and scripts/fuzz.sh: the clang build
# directory they share (AddressSanitizer + UndefinedBehaviorSanitizer, libFuzzer
# coverage; no desktop and no benchmarks, which the sanitizer runs do not use)
# and the run-time options that make every finding fatal.
SAN_BUILD_DIR=${SAN_BUILD_DIR:-build-san}
SAN_SUPP=$PWD/tests/sanitizers
# halt_on_error: an UndefinedBehaviorSanitizer report fails the test like a crash.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=0:detect_leaks=1:check_initialization_order=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:suppressions=$SAN_SUPP/ubsan.supp}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$SAN_SUPP/lsan.supp:print_suppressions=0}

# Configures (first time only) and builds every target of the sanitizer build:
# the unit and integration tests, the programs they run, and the fuzzers.
san_build() {
  BUILD_DIR=$SAN_BUILD_DIR scripts/build.sh \
    -DCMAKE_CXX_COMPILER=clang++ -DVELTRA_FUZZ=ON -DVELTRA_BUILD_GUI=OFF -DVELTRA_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only"
}
