// The fuzz target's checks without libFuzzer: every corpus file, then a fixed
// number of seeded byte-level mutations of them (splices, flips, inserted
// markers and line breaks). Runs in every build; the real fuzzer needs clang.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/files.h"
#include "wgconf_invariants.h"

namespace ostrel::wireguard {
namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(WGCONF_FUZZ_CORPUS))
    out.push_back(veltra::read_file_or_throw(entry.path()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WgConfFuzzReplay, CorpusAndSeededMutationsKeepTheInvariants) {
  auto seeds = corpus();
  ASSERT_GE(seeds.size(), 5u);
  for (const auto& s : seeds) EXPECT_EQ(wgconf_invariant_violation(s), "") << s;

  const std::string tokens[] = {"[Peer]", "[Interface]", "### begin ", "### end ", "# Name: ", "#name=", "=",
                                "\r", "\n", "\r\n", "[[", "]]", " ", "\t", ";", "#", std::string(1, '\0')};
  std::mt19937 rng(20261215);
  int failures = 0;
  for (int i = 0; i < 100000 && failures < 5; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + rng() % 8;
    for (int e = 0; e < edits; ++e) {
      size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0: s.insert(pos, tokens[rng() % std::size(tokens)]); break;
        case 1: if (pos < s.size()) s[pos] = static_cast<char>(rng() % 256); break;
        case 2: if (pos < s.size()) s.erase(pos, 1 + rng() % 16); break;
        default: {
          const auto& other = seeds[rng() % seeds.size()];
          size_t from = other.empty() ? 0 : rng() % other.size();
          s.insert(pos, other.substr(from, rng() % 64));
        }
      }
    }
    auto why = wgconf_invariant_violation(s);
    if (!why.empty()) {
      ++failures;
      ADD_FAILURE() << why << " for input:\n" << s;
    }
  }
}

}  // namespace
}  // namespace ostrel::wireguard
