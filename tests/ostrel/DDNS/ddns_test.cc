// The DDNS updater against a fake router and a loopback update endpoint.
// Zones are IP literals, so resolving them never leaves the machine.
#include "ostrel/DDNS/ddns.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/interrupt.h"
#include "fake_router.h"
#include "http_stub.h"
#include "temp_dir.h"

using namespace ostrel;
using ostrel::testing::FakeIgd;
using ostrel::testing::FakeWan;
using veltra::testing::HttpStub;
using veltra::testing::ScopedEnv;
using veltra::testing::StubRequest;
using veltra::testing::StubResponse;
using veltra::testing::TempDir;

namespace {

// Drives the updater's single check, its service loop and its command line inside the test
// process. A fake router supplies the WAN address and a local HTTP stub records the update
// requests, so a test compares what was printed with what was sent. The fixture is built anew for
// each test, which therefore starts with an empty request log and one WAN service reporting
// 11.22.33.44.
struct Ddns : ::testing::Test {
  FakeIgd igd;
  // Declared after igd: members are destroyed in reverse order, so this goes before the router it
  // refers to.
  ScopedIgdClient use{igd};
  // Held here as well, so a test can take the service off the router and put the same one back
  // later.
  std::shared_ptr<FakeWan> wan = std::make_shared<FakeWan>();
  HttpStub dynv6{[](const StubRequest&) { return StubResponse{200, "addresses updated"}; }};
  TempDir dir;

  void SetUp() override {
    wan->wan_ip = "11.22.33.44";
    igd.only(wan);
  }
  std::string check(const std::string& zone) {
    ::testing::internal::CaptureStdout();
    ddns_check(zone, ddns_update_url(dynv6.url(), {zone, "tok", "auto"}));
    return ::testing::internal::GetCapturedStdout();
  }
  int command(std::vector<std::string> extra, std::string* err = nullptr) {
    std::vector<const char*> argv{"DDNS"};
    // The pointers borrow from extra, a by-value parameter that outlives the call below.
    for (auto& e : extra) argv.push_back(e.c_str());
    ::testing::internal::CaptureStderr();
    int code = ddns_command(static_cast<int>(argv.size()), argv.data());
    // Collected even when the caller wants no text, because gtest allows one stderr capture at a
    // time and the next command would start a second.
    std::string text = ::testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return code;
  }
};

}  // namespace

TEST_F(Ddns, ConfigAndUpdateRequest) {
  // Unescaped, the & in this token would end the parameter and add a second zone; the expected URL
  // carries it as %26 and the = as %3D.
  auto good = dir.write("ddns.yaml", "zone: casa.dynv6.net\ntoken: 'abc&zone=evil'\nipv4: auto\n");
  auto c = load_ddns_config(good);
  EXPECT_EQ(c.zone, "casa.dynv6.net");
  EXPECT_EQ(ddns_update_url("https://dynv6.example/", c),
            "https://dynv6.example/api/update?token=abc%26zone%3Devil&zone=casa.dynv6.net&ipv4=auto");
  // Caught by hand rather than with EXPECT_THROW, since the message must also name the missing
  // key.
  try {
    load_ddns_config(dir.write("missing.yaml", "zone: a\nipv4: auto\n"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("token"), std::string::npos);
  }
  EXPECT_THROW(load_ddns_config(dir / "absent.yaml"), std::runtime_error);
  EXPECT_THROW(load_ddns_config(dir.write("list.yaml", "- 1\n")), std::runtime_error);
}

TEST_F(Ddns, UpdatesOnlyWhenThePublishedAddressDiffers) {
  EXPECT_EQ(check("11.22.33.44"), "Current IP: 11.22.33.44\n");
  EXPECT_TRUE(dynv6.requests().empty());

  EXPECT_EQ(check("11.22.33.40"), "Current IP: 11.22.33.44\n");
  ASSERT_EQ(dynv6.requests().size(), 1u);
  EXPECT_EQ(dynv6.requests()[0].target, "/api/update?token=tok&zone=11.22.33.40&ipv4=auto");

  // A router offering only a PPP connection service counts as no router.
  igd.only(std::make_shared<FakeWan>("WANPPPConn1"));
  EXPECT_EQ(check("11.22.33.40"), "");
  igd.only(nullptr);
  EXPECT_EQ(check("11.22.33.40"), "");
  // A failing UPnP call ends the check.
  wan->wan_ip.clear();
  igd.only(wan);
  EXPECT_EQ(check("11.22.33.40"), "");
  // Still the one request from the first differing address: none of the three router failures
  // above sent anything.
  EXPECT_EQ(dynv6.requests().size(), 1u);
}

TEST_F(Ddns, FailedUpdateIsRetriedByTheNextCheck) {
  // Atomic because run_forever occupies the test's thread while the stub answers.
  std::atomic<int> calls{0};
  dynv6.set_handler([&](const StubRequest&) {
    if (++calls == 2) veltra::request_interrupt();  // ends run_forever once the retry arrived
    return calls == 1 ? StubResponse{500, "down"} : StubResponse{200, "ok"};
  });
  // The interrupt flag outlives a test: one left set would end the loop early, so it is cleared
  // here and again after the run.
  veltra::reset_interrupted();
  // The literal zone keeps differing from the router's address whatever the stub answers, so every
  // completed check sends an update.
  DdnsService svc("11.22.33.40", ddns_update_url(dynv6.url(), {"11.22.33.40", "tok", "auto"}), 0.1);
  ::testing::internal::CaptureStdout();
  svc.run_forever();
  std::string out = ::testing::internal::GetCapturedStdout();
  veltra::reset_interrupted();
  // The interrupt is noticed within a quarter second: a further check may have run.
  EXPECT_GE(calls, 2);
  // rfind with position 0 tests for a prefix, which leaves room for the lines of a further check.
  EXPECT_EQ(out.rfind("Current IP: 11.22.33.44\nCurrent IP: 11.22.33.44\n", 0), 0u);
}

TEST_F(Ddns, CommandStartErrors) {
  std::string err;
  EXPECT_EQ(command({}, &err), 1);
  EXPECT_EQ(err, "Access help by running: DDNS -h \n");
  EXPECT_EQ(command({"-d"}, &err), 1);
  EXPECT_NE(err.find("Please enter the path to the DDNS configuration file.\n"), std::string::npos);
  EXPECT_EQ(command({"-d", "-dc", dir.write("bad.yaml", "zone: a\n").string()}, &err), 1);
  EXPECT_NE(err.find("token"), std::string::npos);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(command({"--version"}), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "3.0.2\n");
  // Status 2 is for arguments the parser rejects; the start errors above give 1.
  EXPECT_EQ(command({"-x"}), 2);
}

// DDNS speaks English: its file's errors and the parser's words too, whatever
// the locale and although the code it shares speaks Spanish to the others.
TEST_F(Ddns, EveryLineInEnglish) {
  std::string err;
  const std::string missing = (dir / "absent.yaml").string();
  EXPECT_EQ(command({"-d", "-dc", missing}, &err), 1);
  EXPECT_EQ(err, "DDNS: cannot read " + missing + ": No such file or directory\n");
  EXPECT_EQ(command({"-d", "-dc", dir.write("list.yaml", "- 1\n").string()}, &err), 1);
  EXPECT_NE(err.find("expected a map with zone, token and ipv4"), std::string::npos) << err;
  EXPECT_EQ(command({"-d", "-dc", dir.write("broken.yaml", "zone: [a\n").string()}, &err), 1);
  EXPECT_NE(err.find("yaml-cpp: error"), std::string::npos) << err;
  // Zone and token are present, so ipv4 is the only key left to complain about.
  EXPECT_EQ(command({"-d", "-dc", dir.write("short.yaml", "zone: a\ntoken: b\n").string()}, &err), 1);
  EXPECT_NE(err.find("missing key 'ipv4' in "), std::string::npos) << err;
  EXPECT_EQ(command({"-x"}, &err), 2);
  EXPECT_EQ(err.rfind("usage: DDNS [-h]", 0), 0u) << err;
  EXPECT_NE(err.find("\nDDNS: error: unrecognized arguments: -x\n"), std::string::npos) << err;
  for (const char* spanish : {"no se puede", "no existe", "falta", "uso:", "opcion"})
    EXPECT_EQ(err.find(spanish), std::string::npos) << spanish;
}
