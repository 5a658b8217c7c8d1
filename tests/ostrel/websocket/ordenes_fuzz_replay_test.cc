// The fuzz target's checks without libFuzzer: every corpus frame, then seeded
// mutations of them (JSON tokens inserted, bytes flipped, pieces spliced).
#include <gtest/gtest.h>

#include <random>

#include "base/files.h"
#include "ordenes_invariants.h"
#include "temp_dir.h"

namespace ostrel::testing {
namespace {

TEST(OrdenesFuzzReplay, CorpusAndSeededMutationsKeepTheInvariants) {
  veltra::testing::TempDir dir;
  OrderFuzzBed bed(dir.path());
  std::vector<std::string> seeds;
  for (const auto& e : std::filesystem::directory_iterator(ORDENES_FUZZ_CORPUS))
    seeds.push_back(veltra::read_file_or_throw(e.path()));
  // Directory iteration has no fixed order. Sorting ties each index drawn from the seeded
  // generator to the same corpus frame on every run.
  std::sort(seeds.begin(), seeds.end());
  ASSERT_GE(seeds.size(), 5u);
  for (const auto& s : seeds) EXPECT_EQ(bed.violation(s), "") << s;

  // The NUL token is built with a count because a plain "\0" literal would turn into an empty
  // string and insert nothing.
  const std::string tokens[] = {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "1e999", "-0", "\"name\"",
                                "\"mode\"", "\"add\"", "\"port\"", "\"message\"", "../", "/", "\\", "\\u0000",
                                "\\ud800", std::string(1, '\0'), "\xff", "\xc3"};
  std::mt19937 rng(20261215);
  int failures = 0;
  for (int i = 0; i < 3000 && failures < 5; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    for (int e = 0, edits = 1 + rng() % 6; e < edits; ++e) {
      // The position may equal the length, so an insertion can also append. Overwriting and
      // erasing need an existing byte, hence their check against the size.
      size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0: s.insert(pos, tokens[rng() % std::size(tokens)]); break;
        case 1: if (pos < s.size()) s[pos] = static_cast<char>(rng() % 256); break;
        case 2: if (pos < s.size()) s.erase(pos, 1 + rng() % 8); break;
        default: {
          const auto& other = seeds[rng() % seeds.size()];
          // The empty check avoids a remainder by zero when a corpus file has no content. The
          // piece taken is 0 to 39 bytes long, cut short at the end of the other seed.
          s.insert(pos, other.substr(other.empty() ? 0 : rng() % other.size(), rng() % 40));
        }
      }
    }
    auto why = bed.violation(s);
    if (!why.empty()) {
      ++failures;
      ADD_FAILURE() << why << "\nframe: " << s;
    }
  }
}

}  // namespace
}  // namespace ostrel::testing
