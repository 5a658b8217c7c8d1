#pragma once
// Where the checkout and the programs of this build are, for tests that run
// them or read files of the source tree.
//
// They live in one small generated file instead of a define on each test's
// compile line: a path on a compile line differs between checkouts, so no
// other checkout's compiler cache could serve that test source again.

#include <string>
#include <string_view>

namespace veltra::testing {

// The checkout's root folder.
std::string source_dir();

// The built file of a target of this build ("veltra", "notify", "upnp",
// "veltra-server", ...); empty when this build does not make that target.
std::string built(std::string_view target);

}  // namespace veltra::testing
