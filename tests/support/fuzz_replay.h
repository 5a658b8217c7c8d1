#pragma once
// A fuzz target's checks without libFuzzer, for the normal build: every input
// of its seed corpus (where the inputs a fuzzer once broke are kept), then a
// fixed number of seeded mutations of them (format tokens inserted, bytes
// changed, pieces cut out or spliced in from another seed).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"

namespace veltra::testing {

// Empty when every invariant holds for the input, else what broke.
using FuzzCheck = std::function<std::string(const std::string& input)>;

inline void replay_fuzz_corpus(const std::filesystem::path& corpus, const std::vector<std::string>& tokens,
                               int mutations, const FuzzCheck& check) {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(corpus))
    seeds.push_back(veltra::read_file_or_throw(entry.path()));
  std::sort(seeds.begin(), seeds.end());
  ASSERT_GE(seeds.size(), 3u) << corpus;
  for (const auto& s : seeds) EXPECT_EQ(check(s), "") << "corpus input:\n" << s;

  std::mt19937 rng(20261215);
  int failures = 0;
  for (int i = 0; i < mutations && failures < 5; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    for (int e = 0, edits = 1 + rng() % 6; e < edits; ++e) {
      size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0: s.insert(pos, tokens[rng() % tokens.size()]); break;
        case 1: if (pos < s.size()) s[pos] = static_cast<char>(rng() % 256); break;
        case 2: if (pos < s.size()) s.erase(pos, 1 + rng() % 12); break;
        default: {
          const auto& other = seeds[rng() % seeds.size()];
          s.insert(pos, other.substr(other.empty() ? 0 : rng() % other.size(), rng() % 48));
        }
      }
    }
    auto why = check(s);
    if (!why.empty()) {
      ++failures;
      ADD_FAILURE() << why << "\nmutated input:\n" << s;
    }
  }
}

}  // namespace veltra::testing
