/*
 * Checks how the program restarts itself with administrator rights and how other helpers vary by
 * platform. ScopedOs selects the platform branch, and the fake process runner records commands
 * instead of starting them, so the branches for several systems can be tested on one machine. The
 * pure command builders are checked first, then relaunch_elevated(), which depends on the stored
 * own arguments. Those arguments and the replaced shell call are shared by the process, so the
 * test that sets them also resets them.
 */
#include "platform_utils.h"

#include <gtest/gtest.h>

#include "fake_process_runner.h"
#include "temp_dir.h"

using namespace veltra;
namespace fs = std::filesystem;
using veltra::testing::FakeProcessRunner;

// Plain path and option characters stay bare, while blanks, $ and the empty string need single
// quotes. A single quote cannot be escaped inside single quotes, so it's becomes three joined
// pieces: 'it', then "'", then 's'.
TEST(PlatformUtils, ShellQuotingForTheMacRelaunch) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/Applications/Veltra.app/Contents/MacOS/veltra", "/Applications/Veltra.app/Contents/MacOS/veltra"},
      {"--no-admin", "--no-admin"},
      {"a@b%c+d=e:f,g.h", "a@b%c+d=e:f,g.h"},
      {"", "''"},
      {"with space", "'with space'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(reboot)", "'$(reboot)'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
  // Quoting happens twice: first each argument for the shell, then the whole line for the
  // AppleScript string. The path has a blank and gets single quotes; --x stays bare.
  auto cmd = osascript_command({"/Apps/My App/veltra", "--x"});
  ASSERT_EQ(cmd.size(), 3u);
  EXPECT_EQ(cmd[0], "osascript");
  EXPECT_EQ(cmd[1], "-e");
  EXPECT_EQ(cmd[2], "do shell script \"'/Apps/My App/veltra' --x\" with administrator privileges");
  // A double quote in an argument cannot end the AppleScript string.
  EXPECT_EQ(osascript_command({"a\"b"})[2], "do shell script \"'a\\\"b'\" with administrator privileges");
}

TEST(PlatformUtils, PkexecPassesOnlyNonEmptyDisplayAndLocaleVariablesInOrder) {
  // pkexec starts programs with a minimal environment, so the variables travel as NAME=value
  // arguments to env. SECRET is left out because it is not a wanted name, DISPLAY because it is
  // empty.
  auto cmd = pkexec_command("/usr/bin/pkexec",
                            {{"PATH", "/usr/bin"}, {"SECRET", "x"}, {"DISPLAY", ""}, {"LANG", "es_ES.UTF-8"},
                             {"XAUTHORITY", "/run/x"}},
                            {"/opt/veltra/veltra-server", "--no-admin"});
  EXPECT_EQ(cmd, (Argv{"/usr/bin/pkexec", "env", "PATH=/usr/bin", "LANG=es_ES.UTF-8", "XAUTHORITY=/run/x",
                       "/opt/veltra/veltra-server", "--no-admin"}));
}

TEST(PlatformUtils, WindowsParametersAreQuotedOneByOne) {
  // A backslash directly before a quote would escape it, so the one at the end of the directory is
  // doubled, while the one after C: stays single.
  EXPECT_EQ(windows_parameters({"--no-admin", "C:\\My Dir\\", "say \"hi\""}),
            "\"--no-admin\" \"C:\\My Dir\\\\\" \"say \\\"hi\\\"\"");
  EXPECT_EQ(windows_parameters({}), "");
}

namespace {
// What the fake shell call returns, and the program and parameters it last received.
long g_result = 0;
std::string g_seen;
long fake_shell_execute(const std::string& exe, const std::string& params) {
  g_seen = exe + " " + params;
  return g_result;
}
}  // namespace

TEST(PlatformUtils, RelaunchIsTrueOnlyWhenTheElevatedCopyKeepsRunning) {
  FakeProcessRunner fake;
  ScopedProcessRunner scope(fake);
  // Must come before the relaunches: the macOS script and the Windows parameters are both searched
  // for this argument.
  set_own_arguments({"--agent"});
  {
    ScopedOs os(Os::Mac);
    EXPECT_TRUE(relaunch_elevated()) << "osascript still showing its dialog after the wait";
    fake.spawn_exits({"osascript"}, 1);
    EXPECT_FALSE(relaunch_elevated()) << "dialog closed at once";
    auto calls = fake.commands_starting({"osascript"});
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back()[2].find("--agent"), std::string::npos);
  }
  {
    ScopedOs os(Os::Linux);
    // Hides any pkexec installed on the test machine.
    veltra::testing::ScopedEnv path("PATH", "/nonexistent");
    EXPECT_FALSE(relaunch_elevated()) << "no pkexec on the search path";
  }
  {
    ScopedOs os(Os::Windows);
    set_shell_execute_for_testing(fake_shell_execute);
    // ShellExecute reports success with a value above 32, so 5 is a failure and 42 below counts as
    // started.
    g_result = 5;
    EXPECT_FALSE(relaunch_elevated()) << "consent declined";
    g_result = 42;
    EXPECT_TRUE(relaunch_elevated());
    EXPECT_NE(g_seen.find("\"--agent\""), std::string::npos);
    set_shell_execute_for_testing(nullptr);
  }
  {
    ScopedOs os(Os::Other, "Plan9");
    EXPECT_FALSE(relaunch_elevated());
    EXPECT_EQ(PLATFORM_NAME(), "Plan9");
  }
  set_own_arguments({});
}

TEST(PlatformUtils, PlatformNamesAndDataDirectories) {
  {
    ScopedOs os(Os::Mac);
    EXPECT_EQ(SYSTEM(), "Darwin");
    EXPECT_EQ(PLATFORM_NAME(), "macOS");
    EXPECT_EQ(default_data_dir(), "/Library/Application Support/Veltra");
  }
  {
    ScopedOs os(Os::Windows);
    veltra::testing::ScopedEnv pd("PROGRAMDATA", nullptr);
    EXPECT_EQ(default_data_dir().string(), "C:\\ProgramData\\Veltra");
    EXPECT_EQ(no_window_flags(), 134217728UL);
  }
  ScopedOs os(Os::Linux);
  EXPECT_EQ(default_data_dir(), "/etc/veltra");
  EXPECT_EQ(no_window_flags(), 0UL);
}

TEST(PlatformUtils, RestrictDirToAdmins) {
  FakeProcessRunner fake;
  ScopedProcessRunner scope(fake);
  {
    ScopedOs os(Os::Windows);
    restrict_dir_to_admins("C:\\ProgramData\\Veltra");
    // The command drops inherited rights, then grants full control to Administrators and the
    // system account. Both are given as SIDs, since account names vary with the language of
    // Windows.
    EXPECT_EQ(fake.commands(), (std::vector<Argv>{{"icacls", "C:\\ProgramData\\Veltra", "/inheritance:r", "/grant:r",
                                                   "*S-1-5-32-544:(OI)(CI)F", "/grant:r", "*S-1-5-18:(OI)(CI)F"}}));
    // The call below passes as long as no exception escapes from it.
    fake.fail_to_start({"icacls"});
    restrict_dir_to_admins("C:\\x");  // ignored
  }
  // The Windows scope has ended, so this part runs for the host's platform and reads real
  // permission bits, expecting 0700.
  veltra::testing::TempDir dir;
  fs::create_directory(dir / "d");
  restrict_dir_to_admins(dir / "d");
  EXPECT_EQ(fs::status(dir / "d").permissions() & fs::perms::all, fs::perms::owner_all);
  restrict_dir_to_admins(dir / "missing");  // ignored
}

TEST(RunQuiet, EveryRunHasABoundUnlessTheCallerGivesOne) {
  FakeProcessRunner fake;
  ScopedProcessRunner scoped(fake);
  struct Case {
    RunOptions given;
    double bound;
  };
  // Empty options get the default bound, an explicit 5 is kept, and a terminal run is expected to
  // pass 0 instead of the default.
  for (const Case& c : {Case{{}, RUN_QUIET_TIMEOUT}, Case{RunOptions{.timeout = 5}, 5},
                        Case{RunOptions{.terminal = true}, 0}}) {
    fake.clear();
    run_quiet({"wg-quick", "up", "/x/wg0.conf"}, c.given);
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].options.timeout, c.bound);
  }
}
