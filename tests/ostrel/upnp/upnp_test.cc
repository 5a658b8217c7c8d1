// Port mapping against an in-memory router: the ports file, apply with its
// retries, release of this host's mappings only, the ports service's change
// reports and status file, and the `upnp` command's exit codes.
#include "ostrel/upnp/upnp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <regex>

#include "base/files.h"
#include "fake_router.h"
#include "ostrel/upnp/cli.h"
#include "ostrel/upnp/natpmp.h"
#include "temp_dir.h"

using namespace ostrel;
using ostrel::testing::FakeIgd;
using ostrel::testing::FakeWan;
using veltra::Json;
using veltra::testing::ScopedEnv;
using veltra::testing::TempDir;

namespace {

// ME is passed to the calls as this host's address and OTHER is a second machine on the LAN. A
// mapping in the router's table whose client is OTHER has to survive both applying and releasing.
const char* ME = "192.168.1.20";
const char* OTHER = "192.168.1.30";

// The entries differ on purpose. VPN writes its protocol in lower case, yet shows up as UDP. SSH
// gives no Protocol, which means TCP, and maps outside port 2222 to inside port 22. WEB leaves out
// InternalPort too and spells its false value as "no".
const char* PORTS = R"(- Name: VPN
  Protocol: udp
  ExternalPort: 51820
  InternalPort: 51820
  Active: true
  Description: Vpn server
  NewLeaseDuration: 130
- Name: SSH
  ExternalPort: 2222
  InternalPort: 22
  Active: false
- Name: WEB
  ExternalPort: 8080
  Active: no
)";

// Each test gets a new fixture, so table contents and recorded calls never carry over. igd is
// declared before use because ScopedIgdClient is built from it; members are destroyed in reverse
// order, so the fake outlives the object that refers to it.
struct Router : ::testing::Test {
  TempDir dir;
  std::shared_ptr<FakeWan> wan = std::make_shared<FakeWan>();
  FakeIgd igd;
  ScopedIgdClient use{igd};
  natpmp::ScopedRouterAddress no_pcp{std::nullopt};  // PCP and NAT-PMP find no router
  // With wan as the only router, tests can prepare its table and read its calls afterwards through
  // the shared pointer. A later igd.only(nullptr) makes the router vanish in the middle of a test.
  void SetUp() override { igd.only(wan); }
  // The file name is fixed, so a second call replaces the first text under the same path. Tests
  // use this to change a file that a service or an earlier call already knows.
  fs::path ports(const std::string& text) { return dir.write("UPNP_conf.yaml", text); }
};

std::vector<std::string> texts(const Json& list) { return list.get<std::vector<std::string>>(); }

}  // namespace

TEST_F(Router, PortsFileShapesAndErrors) {
  auto list = ports(PORTS);
  EXPECT_EQ(load_ports(list).size(), 3u);
  auto wrapped = dir.write("wrapped.yaml", "ports:\n  - Name: VPN\n    ExternalPort: 51820\n");
  EXPECT_EQ(load_ports(wrapped).size(), 1u);
  // An empty file is a valid list with no ports, while a scalar or a non-list under "ports" is an
  // error.
  EXPECT_EQ(load_ports(dir.write("empty.yaml", "")), Json::array());

  auto scalar = dir.write("scalar.yaml", "hola\n");
  try {
    load_ports(scalar);
    FAIL();
  } catch (const PortsFileError& e) {
    EXPECT_EQ(std::string(e.what()), scalar.string() + ": se esperaba una lista de puertos");
  }
  EXPECT_THROW(load_ports(dir.write("map.yaml", "ports: 3\n")), PortsFileError);
  EXPECT_THROW(load_ports(dir / "missing.yaml"), veltra::FileError);
  EXPECT_THROW(load_ports(dir.write("bad.yaml", "- [unclosed\n")), veltra::YamlError);

  // The wrapped form is rewritten as a bare list; non-ASCII text stays as written.
  auto named = dir.write("named.yaml", "ports:\n- Name: VPN\n  Description: Señal\n  ExternalPort: 1\n- Name: VPN\n  ExternalPort: 2\n  Active: true\n- 7\n");
  // Both entries are called VPN and both must change: the first has no Active key and gains one,
  // the second goes from true to false. The bare 7 is not a map, but it is carried through the
  // rewrite instead of being dropped.
  EXPECT_TRUE(set_port_active(named, "VPN", false));
  Json after = veltra::parse_yaml(*veltra::read_file(named));
  ASSERT_TRUE(after.is_array());
  EXPECT_EQ(after[0]["Active"], false);
  EXPECT_EQ(after[1]["Active"], false);
  EXPECT_EQ(after[2], 7);
  EXPECT_NE(veltra::read_file(named)->find("Señal"), std::string::npos);
  EXPECT_FALSE(fs::exists(named.string() + ".tmp"));

  std::string before = *veltra::read_file(list);
  // An unknown name returns false and must leave the file byte for byte as it was, so its layout
  // is not reformatted for nothing.
  EXPECT_FALSE(set_port_active(list, "NADA", true));
  EXPECT_EQ(*veltra::read_file(list), before);

  auto status = dir.write("status.yaml", "- Name: VPN\n  Active: true\n- Description: sin nombre\n  Active: true\n- Name: SSH\n");
  // The entry with no Name is left out, and SSH, which has no Active key, counts as inactive.
  EXPECT_EQ(ports_status(status), (std::map<std::string, bool>{{"SSH", false}, {"VPN", true}}));
  // Status reading gives an empty map for a missing or malformed file, where load_ports throws for
  // the same two paths.
  EXPECT_TRUE(ports_status(dir / "missing.yaml").empty());
  EXPECT_TRUE(ports_status(scalar).empty());

  // Neither "new" nor "sub" exists yet, so saving has to create the parent directories as well.
  auto saved = dir / "new" / "sub" / "UPNP_conf.yaml";
  save_ports(saved, Json::parse(R"([{"Name":"VPN","ExternalPort":51820}])"));
  EXPECT_EQ(load_ports(saved)[0]["Name"], "VPN");
}

// One thread reads without pause while two others rewrite the same file. This needs two things
// from the ports functions: a reader sees a complete file at every moment, and each
// read-change-write runs as one step, so one writer cannot put back the other's old value.
TEST_F(Router, PortOrdersWhileTicksRead) {
  auto conf = ports(PORTS);
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      try {
        // A half-written file would show up here as a wrong count or as an exception. The catch
        // below is also needed because an exception leaving a thread function ends the whole
        // process.
        if (load_ports(conf).size() != 3) ++bad_reads;
      } catch (...) {
        ++bad_reads;
      }
    }
  });
  // Two order threads switching different entries: neither change is lost.
  std::thread vpn([&] {
    for (int i = 0; i < 100; ++i) set_port_active(conf, "VPN", i % 2 == 0);
  });
  std::thread ssh([&] {
    for (int i = 0; i < 100; ++i) set_port_active(conf, "SSH", i % 2 == 1);
  });
  vpn.join();
  ssh.join();
  // The flag is set only after both writers have joined, so the reader keeps running until the
  // last write is done.
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  // The last pass has i = 99: 99 % 2 == 0 is false for VPN and 99 % 2 == 1 is true for SSH. WEB
  // was never switched and keeps its "no".
  EXPECT_EQ(ports_status(conf), (std::map<std::string, bool>{{"SSH", true}, {"VPN", false}, {"WEB", false}}));
}

TEST_F(Router, ApplyMapsActiveAndRemovesInactive) {
  wan->table[{"2222", "TCP"}] = {ME, "22", "SSH", "0"};
  wan->table[{"8080", "TCP"}] = {OTHER, "8080", "otro", "0"};  // inactive here, another host's: left alone
  // A null router argument makes apply_ports look for one itself, which here finds the fake.
  auto r = apply_ports(ports(PORTS), ME, nullptr);
  EXPECT_EQ(r.dump(), R"({"router":true,"opened":["VPN UDP/51820"],"closed":["SSH TCP/2222"],"errors":[],"protocol":"UPnP","external_ip":null})");
  ASSERT_FALSE(wan->calls.empty());
  EXPECT_EQ(wan->calls[0].first, "AddPortMapping");
  EXPECT_EQ(wan->calls[0].second, (SoapArgs{{"NewRemoteHost", ""},
                                           {"NewExternalPort", "51820"},
                                           {"NewProtocol", "UDP"},
                                           {"NewInternalPort", "51820"},
                                           {"NewInternalClient", ME},
                                           {"NewEnabled", "1"},
                                           {"NewPortMappingDescription", "Vpn server"},
                                           {"NewLeaseDuration", "130"}}));
  // The table starts with two mappings, gains VPN and loses SSH, so two remain.
  EXPECT_EQ(wan->table.size(), 2u);
  // The key is built with make_pair because the macro splits its arguments at commas that are not
  // inside parentheses; braces would not protect them.
  EXPECT_EQ(wan->table[std::make_pair(std::string("8080"), std::string("TCP"))].client, OTHER);
  // The WEB entry (inactive, another host's mapping) gives neither text nor error.
  EXPECT_EQ(wan->actions(), (std::vector<std::string>{"AddPortMapping", "GetSpecificPortMappingEntry",
                                                      "DeletePortMapping", "GetSpecificPortMappingEntry"}));
}

TEST_F(Router, ApplyLeavesAnotherHostsPortAndRetriesRefusedLease) {
  auto conf = ports(PORTS);
  wan->table[{"51820", "UDP"}] = {OTHER, "51820", "otro", "0"};
  // The router refuses the addition with 718. The lookup that follows finds who holds the port,
  // which is how the error text can name 192.168.1.30.
  auto r = apply_ports(conf, ME, wan);
  // Another host's mapping is neither deleted nor overwritten; the failure names it.
  EXPECT_TRUE(r["opened"].empty());
  EXPECT_EQ(texts(r["errors"]), std::vector<std::string>{
                                    "VPN: UPnPError 718: ConflictInMappingEntry (el puerto UDP/51820 del router ya "
                                    "apunta a otro equipo: 192.168.1.30; no se toca)"});
  EXPECT_EQ(wan->table[std::make_pair(std::string("51820"), std::string("UDP"))].client, OTHER);
  EXPECT_EQ(wan->actions(), (std::vector<std::string>{"AddPortMapping", "GetSpecificPortMappingEntry",
                                                      "GetSpecificPortMappingEntry",      // SSH: no mapping
                                                      "GetSpecificPortMappingEntry"}));  // WEB: no mapping
  EXPECT_EQ(igd.discoveries, 0);  // the given router is used

  wan->calls.clear();
  wan->table.clear();
  // The table is now empty, so the port is free and only the lease of 130 is refused. A second
  // attempt with lease 0, a mapping without an end, succeeds; the entry counts as opened and the
  // first refusal is not reported.
  wan->refuse_leases = true;
  r = apply_ports(conf, ME, wan);
  EXPECT_EQ(texts(r["opened"]), std::vector<std::string>{"VPN UDP/51820"});
  EXPECT_TRUE(r["errors"].empty());
  EXPECT_EQ(wan->table[std::make_pair(std::string("51820"), std::string("UDP"))].lease, "0");

  wan->fail_all = true;  // every call refused: the failure stands, without a permanent retry
  wan->calls.clear();
  r = apply_ports(conf, ME, wan);
  EXPECT_TRUE(r["opened"].empty());
  EXPECT_EQ(texts(r["errors"]), std::vector<std::string>{"VPN: UPnPError 501: ActionFailed"});
  // There is a single AddPortMapping, so error 501 does not trigger the lease 0 attempt. The
  // failed lookups for the inactive SSH and WEB add no errors of their own.
  EXPECT_EQ(wan->actions(), (std::vector<std::string>{"AddPortMapping", "GetSpecificPortMappingEntry",
                                                      "GetSpecificPortMappingEntry"}));
}

TEST_F(Router, BadEntriesAreReportedAndOthersStillApplied) {
  auto conf = ports(R"(- Name: NOPORT
  Active: true
- Name: TEXTO
  ExternalPort: abc
  Active: true
- just a string
- Description: Solo descripcion
  ExternalPort: 70000
  Active: true
- Name: VPN
  Protocol: UDP
  ExternalPort: "51820"
  Active: true
- Name: HUGE
  ExternalPort: 1e300
  Active: true
- Name: NEGATIVE_LEASE
  ExternalPort: 81
  Active: true
  NewLeaseDuration: -5
- Name: LONG_LEASE
  ExternalPort: 82
  Active: true
  NewLeaseDuration: 4294967296
- Name: SCTP
  Protocol: sctp
  ExternalPort: 83
  Active: true
- Name: ELSEWHERE
  ExternalPort: 84
  Active: true
  InternalClient: 192.168.1.300
- Name: MAYBE
  ExternalPort: 85
  Active: quizas
)");
  // One good entry sits among ten bad ones, and its port is a quoted string, which is accepted as
  // a number.
  auto r = apply_ports(conf, ME, nullptr);
  EXPECT_EQ(texts(r["opened"]), std::vector<std::string>{"VPN UDP/51820"});
  // Each refusal names the file, the key, the value and the accepted range.
  const std::string f = conf.string() + ": ";
  // Errors keep the order of the file. The label is the Name, or else the Description, or "?" when
  // the entry is not a map. LONG_LEASE is 2 to the power of 32: cut to 32 bits it would become 0,
  // a permanent lease, so the range must be checked on the full value.
  EXPECT_EQ(texts(r["errors"]),
            (std::vector<std::string>{
                "NOPORT: " + f + "falta ExternalPort",
                "TEXTO: " + f + "ExternalPort = \"abc\" no es valido (se acepta: 1..65535)",
                "?: la entrada no es un mapa",
                "Solo descripcion: " + f + "ExternalPort = 70000 no es valido (se acepta: 1..65535)",
                "HUGE: " + f + "ExternalPort = 1e+300 no es valido (se acepta: 1..65535)",
                "NEGATIVE_LEASE: " + f + "NewLeaseDuration = -5 no es valido (se acepta: 0..604800)",
                "LONG_LEASE: " + f + "NewLeaseDuration = 4294967296 no es valido (se acepta: 0..604800)",
                "SCTP: " + f + "Protocol = \"sctp\" no es valido (se acepta: TCP/UDP)",
                "ELSEWHERE: " + f +
                    "InternalClient = \"192.168.1.300\" no es valido (se acepta: 0.0.0.0..255.255.255.255)",
                "MAYBE: " + f + "Active = \"quizas\" no es valido (se acepta: true/false/yes/no/on/off/1/0)",
            }));
  // Nothing out of range reached the router.
  EXPECT_EQ(wan->table.size(), 1u);
  // The status the backend sees counts a refused entry as not active.
  EXPECT_EQ(ports_status(conf).at("MAYBE"), false);

  // A name that is not UTF-8 is never passed on as it is: its stray bytes
  // become U+FFFD and the entry is still applied.
  ports("- Name: caf\xe9\n  ExternalPort: 86\n  Active: true\n");
  // conf still names the right file because ports() rewrote the same path. The single byte E9
  // becomes the three bytes EF BF BD, and the missing Protocol gives TCP.
  Json latin = apply_ports(conf, ME, nullptr);
  EXPECT_EQ(texts(latin["errors"]), std::vector<std::string>{});
  EXPECT_EQ(texts(latin["opened"]), std::vector<std::string>{"caf\xEF\xBF\xBD TCP/86"});
}

TEST_F(Router, NoRouterIsAResultNotAFailure) {
  igd.only(nullptr);
  auto r = apply_ports(ports(PORTS), ME, nullptr);
  EXPECT_EQ(r["router"], false);
  ASSERT_EQ(r["errors"].size(), 1u);
  // The message starts with a local-style date and time, whose six-digit fraction is optional, and
  // belongs to no port entry.
  static const std::regex re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?: no hay router con UPnP, NAT-PMP ni PCP activado\.)");
  EXPECT_TRUE(std::regex_match(r["errors"][0].get<std::string>(), re)) << r["errors"][0];
  // There is still no router here, yet the malformed file throws: a bad ports file is not hidden
  // behind the "no router" result.
  EXPECT_THROW(apply_ports(dir.write("scalar.yaml", "3\n"), ME, nullptr), PortsFileError);
}

TEST_F(Router, FindIgdTakesFirstDeviceWithAConnectionService) {
  auto ppp = std::make_shared<FakeWan>("WANPPPConn1");
  auto ip2 = std::make_shared<FakeWan>("WANIPConn1");
  igd.devices = {UpnpDevice{"http://printer/", {}}, UpnpDevice{"http://r1/", {{"WANPPPConn1", ppp}}},
                 UpnpDevice{"http://r2/", {{"WANIPConn1", ip2}}}};
  // The printer offers no connection service and is passed over. The first device that has one
  // wins, even though the device after it offers the preferred WANIPConn1.
  EXPECT_EQ(find_igd(), ppp);
  igd.devices[1].services["WANIPConn1"] = wan;
  EXPECT_EQ(find_igd(), wan);  // WANIPConn1 preferred within a device
  // Only the printer is left, so the search ends with null.
  igd.devices.resize(1);
  EXPECT_EQ(find_igd(), nullptr);
}

// Release also checks inactive entries: SSH is listed as kept because its port points to OTHER.
// WEB has no mapping and appears in neither list.
TEST_F(Router, ReleaseRemovesOnlyThisHostsMappings) {
  auto conf = ports(PORTS);
  wan->table[{"51820", "UDP"}] = {ME, "51820", "Vpn server", "130"};
  wan->table[{"2222", "TCP"}] = {OTHER, "22", "ssh de otro", "0"};
  auto r = release_ports(conf, ME, nullptr);
  EXPECT_EQ(r.dump(),
            R"({"router":true,"released":["VPN UDP/51820"],"kept":["SSH TCP/2222 -> 192.168.1.30"],"errors":[]})");
  EXPECT_EQ(wan->table.size(), 1u);
  EXPECT_TRUE(wan->table.count({"2222", "TCP"}));

  igd.only(nullptr);
  // Without a router, release returns an empty error list, while apply_ports adds a message.
  EXPECT_EQ(release_ports(conf, ME, nullptr).dump(), R"({"router":false,"released":[],"kept":[],"errors":[]})");
  auto scalar = dir.write("scalar.yaml", "3\n");
  // Release puts a malformed ports file into "errors", whereas apply_ports throws PortsFileError
  // for it.
  auto bad = release_ports(scalar, ME, nullptr);
  EXPECT_EQ(texts(bad["errors"]), std::vector<std::string>{scalar.string() + ": se esperaba una lista de puertos"});
}

TEST_F(Router, ServiceReportsRouterAndPortChangesOnly) {
  auto conf = ports(PORTS);
  std::vector<Json> changes;
  // The callback records the result before it throws, so the test can count reports and also show
  // that the exception does not leave tick().
  UpnpService svc(conf, 120, [&](const Json& r) {
    changes.push_back(r);
    throw std::runtime_error("callback roto");  // ignored
  }, Settings(Json{{"network", {{"probe_host", "127.0.0.1"}}}}));
  EXPECT_EQ(svc.last_result(), nullptr);
  svc.tick();
  EXPECT_TRUE(changes.empty());  // the first tick never reports
  auto first = svc.last_result();
  ASSERT_TRUE(first);
  EXPECT_EQ(texts((*first)["opened"]), std::vector<std::string>{"VPN UDP/51820"});

  // The status file is written in the directory of the ports file. It holds the result's keys in
  // their order, with "ts" added at the end.
  Json estado = Json::parse(*veltra::read_file(dir / "upnp_estado.json"));
  EXPECT_EQ(estado["router"], true);
  EXPECT_TRUE(estado["ts"].is_number_float());
  EXPECT_NEAR(estado["ts"].get<double>(), std::time(nullptr), 5);
  EXPECT_EQ(std::vector<std::string>({"router", "opened", "closed", "errors", "protocol", "external_ip", "ts"}),
            [&] { std::vector<std::string> k; for (auto& [key, v] : estado.items()) k.push_back(key); return k; }());

  // A name that is not UTF-8 text still gives a readable status file.
  std::ofstream(dir / "latin1.yaml") << "- Name: Se\xF1" "al\n  ExternalPort: 1\n  Active: true\n";
  // This second service has its ports file in the same directory, so it overwrites the status file
  // that svc wrote.
  UpnpService latin(dir / "latin1.yaml");
  latin.tick();
  // The literal is split before "al" because a hex escape takes in every hex digit that follows,
  // and "a" is one.
  EXPECT_NE(veltra::read_file(dir / "upnp_estado.json")->find("Se\xEF\xBF\xBD" "al TCP/1"), std::string::npos);

  // Only errors differ: no report.
  std::ofstream(conf, std::ios::app) << "- Name: ROTO\n  Active: true\n";
  // ROTO has no ExternalPort, so this tick gains one error while router and opened ports stay the
  // same. The new result is published, but the callback is not called.
  svc.tick();
  EXPECT_EQ(svc.last_result()->at("errors").size(), 1u);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ((*first)["errors"].size(), 0u);  // a published result is never modified

  igd.only(nullptr);  // the router disappears
  svc.tick();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["router"], false);

  // An unreadable ports file fails the tick and leaves result and file alone.
  auto kept = svc.last_result();
  std::string estado_before = *veltra::read_file(dir / "upnp_estado.json");
  ports("3\n");
  EXPECT_THROW(svc.tick(), PortsFileError);
  EXPECT_EQ(svc.last_result(), kept);
  // The file carries a timestamp, so comparing its bytes also shows that the failed tick did not
  // write it again.
  EXPECT_EQ(*veltra::read_file(dir / "upnp_estado.json"), estado_before);
}

TEST_F(Router, UpnpCommandExitCodes) {
  TempDir home;
  auto config = home.write("config.yaml", "network:\n  probe_host: 127.0.0.1\n");
  ScopedEnv env("VELTRA_CONFIG", config.c_str());
  auto conf = ports(PORTS);
  // Runs the command in this process with "upnp" as argv[0]. The pointers in argv refer to the
  // strings in extra, which live until the lambda returns. Output capture starts and ends within
  // each run, since captures cannot be nested.
  auto run = [&](std::vector<std::string> extra, std::string* out = nullptr) {
    std::vector<const char*> argv{"upnp"};
    for (auto& e : extra) argv.push_back(e.c_str());
    ::testing::internal::CaptureStdout();
    int code = upnp_command(static_cast<int>(argv.size()), argv.data());
    std::string text = ::testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return code;
  };
  std::string out;
  EXPECT_EQ(run({"-u", "-uc", conf.string(), "--once"}, &out), 0);
  EXPECT_EQ(out, "{\"router\":true,\"opened\":[\"VPN UDP/51820\"],\"closed\":[],\"errors\":[],\"protocol\":\"UPnP\","
                 "\"external_ip\":null}\n");
  EXPECT_EQ(wan->table[std::make_pair(std::string("51820"), std::string("UDP"))].client, "127.0.0.1");

  // The temporary stream closes at the end of this statement, so the added entry is on disk before
  // the next run reads it.
  std::ofstream(conf, std::ios::app) << "- Name: ROTO\n  Active: true\n";
  EXPECT_EQ(run({"-uc", conf.string(), "--once"}), 1);  // a router, but one entry failed
  igd.only(nullptr);
  EXPECT_EQ(run({"-uc", conf.string(), "--once"}), 1);  // no router
  EXPECT_EQ(run({"-uc", (dir / "missing.yaml").string(), "--once"}), 1);
  EXPECT_EQ(run({"--version"}, &out), 0);
  EXPECT_EQ(out, "3.0.2\n");
  // Code 2 stands for arguments or settings that are refused, code 1 for a run that started and
  // did not fully succeed.
  EXPECT_EQ(run({"--interval", "x"}), 2);
  EXPECT_EQ(run({"-uc", conf.string(), "--once", "--protocol", "igd"}), 2);
  // A forced protocol never falls back: no PCP router here, and UPnP is not asked.
  igd.only(wan);
  // The UPnP router is back and would accept the ports, so exit code 1 can only come from not
  // asking it.
  EXPECT_EQ(run({"-uc", conf.string(), "--once", "--protocol", "pcp"}, &out), 1);
  EXPECT_NE(out.find("no hay router con PCP activado."), std::string::npos) << out;
  igd.only(nullptr);
  // A renewal every moment would flood the router and the log.
  for (const char* interval : {"0", "-5", "9.5", "3601", "nan"})
    EXPECT_EQ(run({"-uc", conf.string(), "--interval", interval}), 2) << interval;
  // A config.yaml value out of range ends the command as a missing link does.
  home.write("config.yaml", "network:\n  probe_port: 83635\n");
  // 83635 is above 65535; cut to 16 bits it would turn into 18099, which looks like a usable port.
  EXPECT_EQ(run({"-uc", conf.string(), "--once"}), 2);
  // The bad config.yaml is still in place, so help has to work without valid settings.
  EXPECT_EQ(run({"-h"}, &out), 0);
  EXPECT_NE(out.find("Abre los puertos necesarios en el router mediante UPnP."), std::string::npos);
  EXPECT_NE(out.find("Segundos entre renovaciones. (por defecto: 120)"), std::string::npos);
}

TEST(Upnp, XmlEscapeKeepsValuesInsideTheirElement) {
  EXPECT_EQ(xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
  EXPECT_EQ(xml_escape("Vpn server"), "Vpn server");
  // Each invalid byte becomes one "?": D0 without its continuation byte, F8, the three bytes of an
  // encoded surrogate and the two of an overlong form. The control byte 10 and the valid two-,
  // three- and four-byte characters pass unchanged.
  EXPECT_EQ(utf8_or_replaced("dd\xD0\xF8\x10 ñ€😀\xED\xA0\x80\xC0\xAF"), "dd??\x10 ñ€😀?????");
  // Decoding runs once over the text, so "&amp;amp;" gives "&amp;" and not "&". A bare "&" that
  // starts no entity is kept.
  EXPECT_EQ(xml_unescape("a&lt;b&gt;&amp;amp;&quot;c&apos; & x"), "a<b>&amp;\"c' & x");
}
