// Switches, the rights check and the hint shown when rights are missing.
#include <gtest/gtest.h>

#include "base/platform.h"
#include "i18n.h"
#include "startup.h"
#include "temp_dir.h"

namespace veltra {
namespace {

TEST(Startup, SwitchesAnywhereAndExact) {
  struct Case {
    std::vector<std::string> args;
    bool agent, no_admin;
  } cases[] = {
      {{}, false, false},
      {{"--agent"}, true, false},
      {{"-style", "fusion", "--no-admin"}, false, true},
      {{"--no-admin", "x", "--agent"}, true, true},
      {{"--agent=1", "--AGENT", "-agent", "--no-admin "}, false, false},
  };
  for (const auto& c : cases) {
    Switches s = parse_switches(c.args);
    EXPECT_EQ(s.agent, c.agent);
    EXPECT_EQ(s.no_admin, c.no_admin);
  }
}

TEST(Startup, ElevationHintPerSystem) {
  i18n::reset_for_testing();  // English before init
  struct Case {
    Os os;
    std::string key;
  } cases[] = {{Os::Windows, "platform.elevation_windows"},
               {Os::Mac, "platform.elevation_macos"},
               {Os::Linux, "platform.elevation_linux"},
               {Os::Other, "platform.elevation_linux"}};
  for (const auto& c : cases) {
    ScopedOs os(c.os);
    EXPECT_EQ(elevation_hint(), t(c.key));
    EXPECT_NE(elevation_hint(), c.key);  // a real text, not the bare key
  }
}

TEST(Startup, RightsCheck) {
  struct Case {
    bool admin, relaunched, go_on;
    int relaunch_calls;
  } cases[] = {
      {true, false, true, 0},   // rights present: nothing else happens
      {false, true, false, 1},  // elevated copy runs: this one ends
      {false, false, true, 1},  // no way to elevate: go on without rights
  };
  for (const auto& c : cases) {
    int calls = 0;
    StartupHooks hooks{[&] { return c.admin; }, [&] {
                         ++calls;
                         return c.relaunched;
                       }};
    EXPECT_EQ(_ensure_admin(hooks), c.go_on);
    EXPECT_EQ(calls, c.relaunch_calls);
  }
}

TEST(Startup, RelaunchedProcessEndsBeforeAnythingElse) {
  testing::TempDir dir;
  int relaunches = 0;
  StartupHooks hooks{[] { return false; }, [&] {
                       ++relaunches;
                       return true;
                     }};
  std::vector<std::string> words{"veltra-server", "--agent"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  EXPECT_EQ(run_main(static_cast<int>(argv.size()), argv.data(), hooks), 0);
  EXPECT_EQ(relaunches, 1);

  // --no-admin: no check, no relaunch (the window branch then reports itself missing)
  std::vector<std::string> window{"veltra-server", "--no-admin"};
  std::vector<char*> wargv;
  for (auto& w : window) wargv.push_back(w.data());
  EXPECT_NE(run_main(static_cast<int>(wargv.size()), wargv.data(), hooks), 0);
  EXPECT_EQ(relaunches, 1);
}

}  // namespace
}  // namespace veltra
