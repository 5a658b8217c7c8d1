// A fuzz bed's checks in every build, without libFuzzer: its seed corpus in
// the repo (where inputs a fuzzer once broke are kept), then seeded mutations.
#include FUZZ_BED_HEADER
#include "fuzz_replay.h"
#include "temp_dir.h"

namespace {

TEST(FUZZ_SUITE, CorpusAndSeededMutationsKeepTheInvariants) {
  veltra::testing::TempDir dir;
  FUZZ_BED bed(dir.path());
  veltra::testing::replay_fuzz_corpus(FUZZ_CORPUS, FUZZ_BED::tokens(), FUZZ_BED::MUTATIONS,
                                      [&](const std::string& in) { return bed.violation(in); });
}

}  // namespace
