// The libFuzzer entry of a fuzz bed (built only with VELTRA_FUZZ): FUZZ_BED,
// declared in FUZZ_BED_HEADER, checks each input; a broken invariant aborts so
// that libFuzzer keeps the input.
#include <cstdint>

#include FUZZ_BED_HEADER
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* bed = new FUZZ_BED(veltra::testing::fuzz_scratch_dir(FUZZ_NAME));
  veltra::testing::fuzz_check(bed->violation(std::string(reinterpret_cast<const char*>(data), size)));
  return 0;
}
