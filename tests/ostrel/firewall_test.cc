// The local firewall through recorded command lines: which firewall, the
// port check, adding the rule once, and the sentences.
#include "ostrel/firewall.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/platform.h"
#include "fake_process_runner.h"
#include "temp_dir.h"

namespace fw = ostrel::firewall;
using veltra::Argv;
using veltra::Os;
using veltra::ScopedOs;
using veltra::ScopedProcessRunner;
using veltra::testing::fail;
using veltra::testing::FakeProcessRunner;
using veltra::testing::ok;
using veltra::testing::ScopedEnv;
using veltra::testing::TempDir;

namespace {

// A PATH holding only the named (empty, executable) programs.
struct FakePath {
  // Members are destroyed in reverse order, so env goes before dir. Keep dir declared first,
  // because PATH points into its directory for as long as env lives.
  TempDir dir;
  std::unique_ptr<ScopedEnv> env;
  explicit FakePath(std::initializer_list<const char*> programs) {
    for (const char* p : programs) {
      // The fake runner answers the commands, so these files only have to be found on PATH. One
      // that really ran would exit with 99 and not pass for a working firewall tool.
      auto f = dir.write(p, "#!/bin/sh\nexit 99\n");
      std::filesystem::permissions(f, std::filesystem::perms::owner_all);
    }
    // PATH is replaced, not extended, so a ufw or firewall-cmd installed on the test host cannot
    // change which backend is found.
    env = std::make_unique<ScopedEnv>("PATH", dir.path().c_str());
  }
};

// The only rule is for 22/tcp, so 51820/udp counts as not open until a test appends a row for it.
const char* UFW_ACTIVE =
    "Status: active\n\nTo                         Action      From\n--                         ------      ----\n"
    "22/tcp                     ALLOW       Anywhere\n";

}  // namespace

TEST(Firewall, BackendChoice) {
  {
    ScopedOs os(Os::Mac);
    FakeProcessRunner fake;
    ScopedProcessRunner use(fake);
    // ufw can be found here, yet the backend is still nullopt: on Mac the platform decides, not
    // what PATH holds.
    FakePath path({"ufw"});
    EXPECT_EQ(fw::backend(), std::nullopt);
    auto r = fw::allow(51820);
    EXPECT_EQ(r.code, "none");
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(fake.commands().empty());
  }
  ScopedOs os(Os::Linux);
  {
    // With both tools present ufw wins, so the order of the lookup matters.
    FakePath both({"ufw", "firewall-cmd"});
    EXPECT_EQ(fw::backend(), "ufw");
  }
  {
    FakePath fwd({"firewall-cmd"});
    EXPECT_EQ(fw::backend(), "firewalld");
  }
  {
    FakePath none({});
    EXPECT_EQ(fw::backend(), std::nullopt);
    EXPECT_EQ(fw::check(51820), fw::NO_FIREWALL);
  }
  // This override is nested inside the Linux one still in scope; the newer one applies until the
  // test ends.
  ScopedOs win(Os::Windows);
  EXPECT_EQ(fw::backend(), "windows");
}

TEST(Firewall, UfwInactiveActiveAndSecondAllow) {
  ScopedOs os(Os::Linux);
  FakePath path({"ufw"});
  FakeProcessRunner fake;
  ScopedProcessRunner use(fake);
  fake.strict();

  // A later on() with the same prefix replaces this answer, which is how the test moves one
  // firewall from inactive to active to already open.
  fake.on({"ufw", "status"}, ok("Status: inactive\n"));
  auto inactive = fw::allow(51820);
  EXPECT_EQ(inactive.code, "inactive");
  // An inactive firewall ends allow() after the status question, so no rule is added.
  EXPECT_TRUE(fake.commands_starting({"ufw", "allow"}).empty());

  fake.on({"ufw", "status"}, ok(UFW_ACTIVE));
  fake.on({"ufw", "allow"}, ok("Rule added\n"));
  auto opened = fw::allow(51820, "udp");
  EXPECT_TRUE(opened.changed);
  EXPECT_EQ(opened.code, "opened");
  EXPECT_EQ(fake.commands_starting({"ufw", "allow"}),
            (std::vector<Argv>{{"ufw", "allow", "51820/udp", "comment", "Veltra WireGuard"}}));
  EXPECT_EQ(fw::describe(opened), "Puerto 51820/udp abierto en el cortafuegos (ufw).");

  fake.on({"ufw", "status"}, ok(std::string(UFW_ACTIVE) + "51820/udp                  ALLOW       Anywhere\n"));
  EXPECT_EQ(fw::check(51820), fw::OPEN);
  auto again = fw::allow(51820);
  EXPECT_EQ(again.code, "already");
  // The runner keeps its history across calls, so the one command counted is from the first
  // opening and the second allow() added none.
  EXPECT_EQ(fake.commands_starting({"ufw", "allow"}).size(), 1u);
  // A port listed but denied is closed.
  fake.on({"ufw", "status"}, ok(std::string(UFW_ACTIVE) + "51820/udp                  DENY        Anywhere\n"));
  EXPECT_EQ(fw::check(51820), fw::CLOSED);
  EXPECT_TRUE(fake.unmatched().empty());
}

TEST(Firewall, FirewalldAddReloadAndFailures) {
  ScopedOs os(Os::Linux);
  FakePath path({"firewall-cmd"});
  FakeProcessRunner fake;
  ScopedProcessRunner use(fake);
  fake.strict();
  fake.on({"firewall-cmd", "--state"}, ok("running\n"));
  // fail() takes the exit code, then stderr, then stdout: this is exit 1 with "no" on stdout,
  // meaning the port is not open yet.
  fake.on({"firewall-cmd", "--query-port=51820/udp"}, fail(1, "", "no\n"));
  fake.on({"firewall-cmd", "--permanent"}, ok("success\n"));
  fake.on({"firewall-cmd", "--reload"}, ok("success\n"));
  auto r = fw::allow(51820);
  EXPECT_EQ(r.code, "opened");
  EXPECT_EQ(r.params.at("backend"), "firewalld");
  EXPECT_EQ(fake.commands_starting({"firewall-cmd", "--permanent"}),
            (std::vector<Argv>{{"firewall-cmd", "--permanent", "--add-port=51820/udp"}}));

  // The error text is trimmed and cut to 150 bytes: the two leading spaces go, then "Error: "
  // takes 7 and 143 of the 300 x's remain.
  fake.on({"firewall-cmd", "--reload"}, fail(252, "  Error: " + std::string(300, 'x') + "\n"));
  auto reload_failed = fw::allow(51820);
  EXPECT_EQ(reload_failed.code, "failed");
  // The permanent rule was accepted, but without the reload the result still reports no change.
  EXPECT_FALSE(reload_failed.changed);
  const std::string& err = reload_failed.params.at("error");
  EXPECT_EQ(err.rfind("regla añadida pero recargar falló: Error: xxx", 0), 0u);
  EXPECT_EQ(err.size(), std::string("regla añadida pero recargar falló: ").size() + 150);

  fake.on({"firewall-cmd", "--permanent"}, fail(1, "", "INVALID_PORT\n"));
  auto add_failed = fw::allow(51820);
  EXPECT_EQ(add_failed.params.at("error"), "INVALID_PORT");  // stdout when stderr is empty
  EXPECT_EQ(fw::describe(add_failed),
            "No se pudo abrir el puerto 51820/udp en el cortafuegos: INVALID_PORT");

  fake.on({"firewall-cmd", "--state"}, fail(252, "not running"));
  EXPECT_EQ(fw::allow(51820).code, "inactive");
  EXPECT_TRUE(fake.unmatched().empty());
}

TEST(Firewall, WindowsRuleByName) {
  ScopedOs os(Os::Windows);
  FakeProcessRunner fake;
  ScopedProcessRunner use(fake);
  fake.strict();
  // A non-zero exit from show means no rule has that name. The name carries protocol and port, so
  // a rule for another port does not count as this one.
  fake.on({"netsh", "advfirewall", "firewall", "show"}, fail(1, "", "No rules match the specified criteria."));
  fake.on({"netsh", "advfirewall", "firewall", "add"}, ok("Ok.\n"));
  auto r = fw::allow(51820, "udp");
  EXPECT_EQ(r.code, "opened");
  EXPECT_EQ(fake.commands(),
            (std::vector<Argv>{
                {"netsh", "advfirewall", "firewall", "show", "rule", "name=Veltra WireGuard (UDP 51820)"},
                {"netsh", "advfirewall", "firewall", "add", "rule", "name=Veltra WireGuard (UDP 51820)", "dir=in",
                 "action=allow", "protocol=UDP", "localport=51820"}}));
  fake.on({"netsh", "advfirewall", "firewall", "show"}, ok("Rule Name: Veltra WireGuard (UDP 51820)\n"));
  EXPECT_EQ(fw::allow(51820).code, "already");
  EXPECT_EQ(fake.commands_starting({"netsh", "advfirewall", "firewall", "add"}).size(), 1u);

  fake.on({"netsh", "advfirewall", "firewall", "show"}, fail(1));
  // A program that cannot start at all must still give "failed" with some error text, not an
  // exception or an empty reason.
  fake.fail_to_start({"netsh", "advfirewall", "firewall", "add"});
  auto missing = fw::allow(51820);
  EXPECT_EQ(missing.code, "failed");
  EXPECT_FALSE(missing.params.at("error").empty());
}

TEST(Firewall, DescribeEveryCode) {
  std::map<std::string, std::string> p{{"port", "51820"}, {"proto", "udp"}};
  EXPECT_EQ(fw::describe({false, "none", p}), "No hay cortafuegos que gestionar en este equipo.");
  EXPECT_EQ(fw::describe({false, "already", p}), "El puerto 51820/udp ya estaba abierto en el cortafuegos.");
  EXPECT_EQ(fw::describe({false, "inactive", p}), "El cortafuegos no esta activo: no hay nada que abrir.");
  // An unknown code is shown as it is, so a new one still gives a readable line.
  EXPECT_EQ(fw::describe({false, "raro", p}), "Cortafuegos: raro");
  auto with_braces = p;
  // The braces test that inserted values are not expanded again: a second pass over the error
  // would turn "bad {port}" into "bad 51820".
  with_braces["error"] = "bad {port}";
  EXPECT_EQ(fw::describe({false, "failed", with_braces}),
            "No se pudo abrir el puerto 51820/udp en el cortafuegos: bad {port}");
}
