#pragma once
// Shared pieces of the libFuzzer entry points (built only with VELTRA_FUZZ):
// a scratch folder per process, silenced log lines (millions of inputs would
// otherwise spend their time writing warnings), and the abort that makes
// libFuzzer keep the input when an invariant breaks.

#include <unistd.h>

#include <QLoggingCategory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace veltra::testing {

// Removed when the fuzzer exits.
inline std::filesystem::path fuzz_scratch_dir(const std::string& name) {
  QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
  static const auto root = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  return root;
}

inline void fuzz_check(const std::string& why) {
  if (why.empty()) return;
  std::fprintf(stderr, "invariant broken: %s\n", why.c_str());
  std::abort();
}

}  // namespace veltra::testing
