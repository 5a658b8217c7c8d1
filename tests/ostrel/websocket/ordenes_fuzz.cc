// libFuzzer target: random frames into the command channel's dispatcher.
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "ordenes_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bed is built on the first input and lives until the process ends, so history and clients
  // carry over between inputs; the process id keeps the folders of parallel runs apart.
  static auto* bed = [] {
    auto root = std::filesystem::temp_directory_path() / ("ordenes-fuzz-" + std::to_string(::getpid()));
    return new ostrel::testing::OrderFuzzBed(root);
  }();
  std::string why = bed->violation(std::string(reinterpret_cast<const char*>(data), size));
  if (!why.empty()) {
    fprintf(stderr, "invariant broken: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
