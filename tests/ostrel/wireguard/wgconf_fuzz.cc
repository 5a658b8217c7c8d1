// libFuzzer entry for parse(): built with -DVELTRA_FUZZ=ON and clang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "wgconf_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why = ostrel::wireguard::wgconf_invariant_violation(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!why.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
