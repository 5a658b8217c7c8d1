// Switches, the rights check and the hint shown when rights are missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

#include "base/platform.h"
#include "i18n.h"
#include "startup.h"
#include "temp_dir.h"

namespace veltra {
namespace {

// Checks start-up piece by piece: how the argument list becomes switches, which elevation hint
// each system gets, and when a process without rights goes on or ends. Tables of cases feed the
// functions, and the outside world is replaced by values the test owns: ScopedOs for the system,
// StartupHooks lambdas for the rights check and the relaunch, a map for the environment, string
// streams for the output. Counters captured by the hooks show how often a relaunch was asked for,
// which a return value alone cannot tell.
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
  // A switch must match as a whole word: "--agent=1" and "--no-admin " with its trailing space
  // leave both flags false, while unknown words such as "fusion" are passed over without hiding
  // the switches after them.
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
  // Os::Other shares the Linux key, so a system without a text of its own is expected to show the
  // Linux hint.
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
    // Counted afresh for each case. The last two rows both ask for a relaunch once and differ in
    // its answer alone, which decides whether start-up goes on.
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
  // The pointers lead into the strings of `words`, so that vector must stay alive and unchanged
  // until run_main returns.
  for (auto& w : words) argv.push_back(w.data());
  EXPECT_EQ(run_main(static_cast<int>(argv.size()), argv.data(), hooks), 0);
  EXPECT_EQ(relaunches, 1);

  // --no-admin: no check, no relaunch (the window branch then reports itself missing)
  std::vector<std::string> window{"veltra-server", "--no-admin"};
  std::vector<char*> wargv;
  for (auto& w : window) wargv.push_back(w.data());
  EXPECT_NE(run_main(static_cast<int>(wargv.size()), wargv.data(), hooks), 0);
  // The same hooks would again report missing rights, so a count still at 1 shows that --no-admin
  // kept this run from asking for a relaunch.
  EXPECT_EQ(relaunches, 1);
}

TEST(Startup, WindowNeedsADisplayOutsideWindowsAndMac) {
  struct Case {
    Os os;
    std::map<std::string, std::string> env;
    bool can_open;
  } cases[] = {
      {Os::Linux, {}, false},
      {Os::Linux, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},  // set but empty is no display
      {Os::Linux, {{"DISPLAY", ":0"}}, true},
      {Os::Linux, {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {Os::Linux, {{"QT_QPA_PLATFORM", "offscreen"}}, true},
      {Os::Other, {}, false},
      {Os::Windows, {}, true},
      {Os::Mac, {}, true},
  };
  for (const auto& c : cases) {
    ScopedOs os(c.os);
    // An absent name gives a null pointer and a name set to "" gives an empty string, so both ways
    // of having no display are covered. The pointer stays valid because the map belongs to the
    // case.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(window_can_open(getenv), c.can_open) << c.env.size();
  }
}

TEST(Startup, HelpVersionAndMissingDisplayAnswerBeforeAnyRole) {
  struct Case {
    std::vector<std::string> args;
    bool display;
    std::optional<int> code;
    std::string out_start, err_has;
  } cases[] = {
      {{"--help"}, false, 0, "uso: veltra-server [-h] [--version] [--agent] [--no-admin]\n", ""},
      {{"--agent", "-h"}, true, 0, "uso: veltra-server", ""},
      {{"--version"}, false, 0, std::string(VELTRA_VERSION) + "\n", ""},
      {{"--no-admin"}, false, 2, "", "veltra-server --agent"},
      {{}, false, 2, "", "pantalla"},
      {{"--agent"}, false, std::nullopt, "", ""},  // the agent needs no display
      {{}, true, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    // An empty code means that nothing was answered and start-up may go on to a role; a number is
    // the exit code to end with.
    EXPECT_EQ(_answer_first(parse_switches(c.args), c.display, out, err), c.code) << c.args.size();
    EXPECT_EQ(out.str().substr(0, c.out_start.size()), c.out_start);
    // An empty expected start matches any output in the comparison above, so silence needs this
    // check of its own.
    if (c.out_start.empty()) EXPECT_EQ(out.str(), "");
    const std::string said = err.str();
    if (c.err_has.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.err_has), std::string::npos) << said;
      // one line, so that a journal or a terminal shows it whole
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
  }
  // the help names every switch the program knows
  std::ostringstream help, none;
  _answer_first(parse_switches({"--help"}), true, help, none);
  for (const char* word : {"--agent", "--no-admin", "--version", "--help"})
    EXPECT_NE(help.str().find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace veltra
