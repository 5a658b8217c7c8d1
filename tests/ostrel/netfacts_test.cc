// Host and network facts: name and speed parsing, default route per system
// from recorded program output, Linux link details from a fake /sys, system
// figure formats, and the echo services / probe target on loopback.
#include <gtest/gtest.h>

#include "base/platform.h"
#include "fake_process_runner.h"
#include "http_stub.h"
#include "ostrel/netinfo.h"
#include "ostrel/netutil.h"
#include "ostrel/sysinfo.h"
#include "temp_dir.h"

using namespace ostrel;
using veltra::Json;
using veltra::Os;
using veltra::ScopedOs;
using veltra::ScopedProcessRunner;
using veltra::testing::FakeProcessRunner;
using veltra::testing::HttpStub;
using veltra::testing::StubRequest;
using veltra::testing::StubResponse;
using veltra::testing::TempDir;

// Both parsers take text as programs and systems print it. An unknown or empty name still yields
// the kind "other", while a speed that cannot be used yields nullopt.
TEST(NetInfo, KindAndSpeedFromText) {
  struct {
    const char* name;
    const char* kind;
  } kinds[] = {{"wlan0", "wifi"},      {"Wi-Fi 2", "wifi"},     {"Conexión inalámbrica", "wifi"},
               {"enp3s0", "ethernet"}, {"Ethernet", "ethernet"}, {"en0", "ethernet"},
               {"wg0", "other"},       {"", "other"}};
  for (auto& k : kinds) EXPECT_EQ(kind_from_name(k.name), k.kind) << k.name;

  // Decimals go to the nearest whole number and a half to the even one: 866.7 gives 867, but 2.5
  // gives 2, where std::round would give 3. A comma counts as a decimal point, so "1,5 Gbps" is
  // 1500. Zero and Kbps rates count as unknown rather than as 0.
  struct {
    const char* text;
    std::optional<int> mbps;
  } speeds[] = {{"150 Mbps", 150},     {"1 Gbps", 1000},  {"144.4 MBit/s", 144}, {"100 Kbps", std::nullopt},
                {"1,5 Gbps", 1500},    {"", std::nullopt}, {"866.7 MBit/s", 867}, {"2.5 mbps", 2},
                {"0 Mbps", std::nullopt}, {"fast", std::nullopt}, {"10Gb", 10000}};
  for (auto& s : speeds) EXPECT_EQ(speed_to_mbps(s.text), s.mbps) << s.text;
}

// Candidates are pairs of name and metric. The metric decides first, a cable beats Wi-Fi on a tie,
// and the order of the list settles what remains.
TEST(NetInfo, PickDefaultPrefersLowMetricThenCable) {
  // Wi-Fi is listed first here, so Ethernet can only win by its kind, not by its position.
  EXPECT_EQ(pick_default({{"Wi-Fi", 0}, {"Ethernet", 0}}), "Ethernet");
  // A lower metric outweighs the preference for cable: 10 beats 25.
  EXPECT_EQ(pick_default({{"Ethernet", 25}, {"Wi-Fi", 10}}), "Wi-Fi");
  EXPECT_EQ(pick_default({{"vEthernet (WSL)", 5}, {"Ethernet 2", 5}}), "vEthernet (WSL)");  // order kept
  EXPECT_EQ(pick_default({}), std::nullopt);
}

TEST(NetInfo, DefaultInterfacePerSystem) {
  // Rules match on the leading words of a command, so {"powershell"} answers whatever script
  // follows. Setting the same rule again replaces its answer, which lets one fake serve each step
  // in turn.
  FakeProcessRunner fake;
  ScopedProcessRunner use(fake);
  {
    // The override lasts until the end of the block, so the code path of each system can run on
    // one machine.
    ScopedOs os(Os::Windows);
    // Empty metric counts 0, a non-numeric one 9999, empty aliases are skipped.
    fake.on({"powershell"}, veltra::testing::ok("Wi-Fi|35\r\nEthernet|\r\n|5\r\nTap|abc\r\n"));
    // The rows read as Wi-Fi 35, Ethernet 0, one without an alias (dropped) and Tap 9999, so
    // Ethernet has the lowest metric. Had the nameless row been kept, its 5 would still lose to 0.
    EXPECT_EQ(default_interface(), "Ethernet");
    auto cmd = fake.commands().back();
    // Fatal on purpose, since cmd[0] to cmd[4] are indexed below. Five words also means that the
    // whole script travels as a single argument.
    ASSERT_EQ(cmd.size(), 5u);
    EXPECT_EQ((veltra::Argv{cmd[0], cmd[1], cmd[2], cmd[3]}),
              (veltra::Argv{"powershell", "-NoProfile", "-NonInteractive", "-Command"}));
    EXPECT_NE(cmd[4].find("Get-NetRoute -DestinationPrefix '0.0.0.0/0'"), std::string::npos);
    fake.on({"powershell"}, veltra::testing::fail(1, "", "Wi-Fi|1"));  // output of a failed script is ignored
    EXPECT_EQ(default_interface(), std::nullopt);
  }
  {
    ScopedOs os(Os::Mac);
    fake.on({"route", "-n", "get", "default"},
            veltra::testing::ok("   route to: default\ndestination: default\n  gateway: 192.168.1.1\n  interface: en1\n"));
    EXPECT_EQ(default_interface(), "en1");
  }
  {
    ScopedOs os(Os::Linux);
    // Without the kernel's table as a file (none named, or unreadable), `ip route` answers.
    const std::string no_table = "/nonexistent/route";
    fake.on({"ip", "route", "show", "default"},
            veltra::testing::ok("default via 192.168.1.1 dev eth0 proto dhcp metric 100\n"));
    // No table is named in this call, and the expected name comes from the recorded `ip route`
    // line.
    EXPECT_EQ(default_interface(), "eth0");
    fake.on({"ip", "route", "show", "default"},
            veltra::testing::ok("default via 192.168.1.1 dev wlp2s0 proto dhcp metric 600\n"));
    EXPECT_EQ(default_interface(no_table), "wlp2s0");
    // Empty output is a successful run on a machine without a default route; the next step covers
    // a program that cannot start at all. Both must end in nullopt, not in an exception.
    fake.on({"ip", "route", "show", "default"}, veltra::testing::ok(""));
    EXPECT_EQ(default_interface(no_table), std::nullopt);
    fake.fail_to_start({"ip"});
    EXPECT_EQ(default_interface(no_table), std::nullopt);
    // With it, no program runs.
    TempDir dir;
    auto table = dir.write("route",
                           "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                           "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
    // `ip` is still set to fail at this point, so the name can only come from the file. The
    // unchanged call count shows further that no program was even tried.
    const size_t calls = fake.calls().size();
    EXPECT_EQ(default_interface(table.string()), "wlp2s0");
    EXPECT_EQ(fake.calls().size(), calls);
  }
}

// A row counts when its destination and mask are zero and its flags, read as hexadecimal, have the
// lowest bit (route up) set: 0003 and 0001 pass, 0002 does not. In the "down" case wg0 therefore
// wins with metric 900 over eth0 with 100, and it needs no gateway to do so.
TEST(NetInfo, DefaultInterfaceFromTheKernelsRouteTable) {
  // The heading has a space after "Gateway" and two tabs after "Mask", which the rows lack, so its
  // columns past "Mask" do not line up with theirs when split at tabs. It precedes the rows of
  // each case, so it must never be taken for a route.
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* what;
    std::string rows;
    std::optional<std::string> expected;
  } cases[] = {
      {"one default route", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "eth0"},
      {"the lowest metric wins",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "enp3s0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "enp3s0"},
      {"a network route is not a default route",
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {"a route that is down does not count",
       "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n"
       "wg0\t00000000\t00000000\t0001\t0\t0\t900\t00000000\t0\t0\t0\n",
       "wg0"},
      {"a torn line is skipped", "eth0\t00000000\n", std::nullopt},
      {"flags that are not hexadecimal", "eth0\t00000000\t0101A8C0\tzz\t0\t0\t100\t00000000\t0\t0\t0\n",
       std::nullopt},
      {"no routes", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(default_interface_in_route_table(head + c.rows), c.expected) << c.what;
  // Here even the heading is absent, so the parser may not assume that there is a first line to
  // skip.
  EXPECT_EQ(default_interface_in_route_table(""), std::nullopt);
}

TEST(NetInfo, LinuxLinkFromSysfs) {
  TempDir sys;
  sys.write("wlan0/wireless/.keep", "");
  // The kernel's way of saying that the speed is not known, for instance without a link. It must
  // become nullopt and not a speed of -1.
  sys.write("enp3s0/speed", "-1\n");
  sys.write("eth1/speed", "1000\n");
  sys.write("wlx00c0/phy80211/.keep", "");
  FakeProcessRunner fake;
  ScopedProcessRunner use(fake);
  fake.on({"iw", "dev", "wlan0", "link"},
          veltra::testing::ok("Connected to aa:bb\n\tsignal: -40 dBm\n\ttx bitrate: 866.7 MBit/s VHT-MCS 9\n"));

  // wlan0 has no speed file, so 867 can only come from the "tx bitrate" line of `iw`, rounded from
  // 866.7.
  auto wlan = _linux_link("wlan0", sys.path().string());
  EXPECT_EQ(wlan.kind, "wifi");
  EXPECT_EQ(wlan.speed_mbps, 867);
  auto enp = _linux_link("enp3s0", sys.path().string());
  EXPECT_EQ(enp.kind, "ethernet");
  EXPECT_EQ(enp.speed_mbps, std::nullopt);
  EXPECT_EQ(_linux_link("eth1", sys.path().string()).speed_mbps, 1000);
  EXPECT_EQ(_linux_link("wlx00c0", sys.path().string()).kind, "wifi");  // iw answers nothing: no speed
  EXPECT_EQ(_linux_link("wwan0", sys.path().string()).kind, "other");    // no directory: by name
  EXPECT_EQ(_linux_link("../etc", sys.path().string()).speed_mbps, std::nullopt);

  // The record: missing detail speed falls back to the statistics; wifi suggests a cable.
  auto details = [&](const std::string& dev) { return _linux_link(dev, sys.path().string()); };
  // The reader of link details and the speed fallback are passed in as functions. The speed file
  // of enp3s0 held -1, so the 100 comes from the fallback.
  auto rec = _link_record("enp3s0", details, [](const std::string&) { return std::optional<int>(100); });
  // Comparing the dumped text also fixes the order of the keys, which is not alphabetical, and
  // shows that the label falls back to the interface name.
  EXPECT_EQ(rec.dump(),
            R"({"interface":"enp3s0","label":"enp3s0","kind":"ethernet","speed_mbps":100,"suggest_ethernet":false})");
  // The fallback has nothing to offer here, so 867 must come from the details themselves.
  rec = _link_record("wlan0", details, [](const std::string&) { return std::optional<int>(); });
  EXPECT_EQ(rec["suggest_ethernet"], true);
  EXPECT_EQ(rec["speed_mbps"], 867);
  // Without a default interface the record keeps all its keys, with nulls, and does not suggest a
  // cable: the kind is "other", not "wifi".
  rec = _link_record(std::nullopt, details, [](const std::string&) { return std::optional<int>(); });
  EXPECT_EQ(rec.dump(),
            R"({"interface":null,"label":null,"kind":"other","speed_mbps":null,"suggest_ethernet":false})");
  // A reader that fails: kind by name, no speed.
  rec = _link_record(
      "wlan9", [](const std::string&) -> LinkDetails { throw std::runtime_error("roto"); },
      [](const std::string&) { return std::optional<int>(); });
  // The exception thrown by the reader stays inside _link_record, and the name "wlan9" alone is
  // enough for the kind.
  EXPECT_EQ(rec["kind"], "wifi");
  EXPECT_TRUE(rec["speed_mbps"].is_null());
}

// Windows answers with one line, "speed|medium". On macOS the facts are spread over two programs:
// networksetup ties a device to its port name, and ifconfig gives the speed of that device.
TEST(NetInfo, WindowsAndMacLinkFromRecordedOutput) {
  FakeProcessRunner fake;
  ScopedProcessRunner use(fake);
  fake.on({"powershell"}, veltra::testing::ok("866.7 Mbps|Native 802.11\r\n"));
  auto w = _windows_link("Juan's Wi-Fi");
  EXPECT_EQ(w.kind, "wifi");
  EXPECT_EQ(w.speed_mbps, 867);
  // The alias's single quote is doubled inside the PowerShell string.
  EXPECT_NE(fake.commands().back()[4].find("Get-NetAdapter -Name 'Juan''s Wi-Fi'"), std::string::npos);
  fake.on({"powershell"}, veltra::testing::ok("1 Gbps|802.3"));
  EXPECT_EQ(_windows_link("LAN-Verbindung").kind, "ethernet");
  // The answer has no bar and so no medium. The missing second field must be tolerated, and "Tap"
  // ends up as "other".
  fake.on({"powershell"}, veltra::testing::ok("1 Gbps"));
  EXPECT_EQ(_windows_link("Tap").kind, "other");

  fake.on({"networksetup", "-listallhardwareports"},
          veltra::testing::ok("\nHardware Port: Wi-Fi\nDevice: en0\nEthernet Address: aa\n\n"
                              "Hardware Port: Thunderbolt Ethernet\nDevice: en5\n"));
  fake.on({"ifconfig", "en5"}, veltra::testing::ok("en5: flags=8863\n\tmedia: autoselect (1000baseT <full-duplex>)\n"));
  fake.on({"ifconfig", "en0"}, veltra::testing::ok("en0: flags=8863\n\tmedia: autoselect\n"));
  // The label is the port name listed just above "Device: en5", and 1000 is the number in front of
  // "baseT" in the media line.
  auto m = _mac_link("en5");
  EXPECT_EQ(m.kind, "ethernet");
  EXPECT_EQ(m.speed_mbps, 1000);
  EXPECT_EQ(m.label, "Thunderbolt Ethernet");
  // By its name alone en0 would be "ethernet", as the first test shows; the port name "Wi-Fi"
  // overrides that. Its media line carries no rate, hence no speed.
  auto wifi = _mac_link("en0");
  EXPECT_EQ(wifi.kind, "wifi");
  EXPECT_EQ(wifi.speed_mbps, std::nullopt);
  // networksetup does not list this device, so its own name serves as the label.
  EXPECT_EQ(_mac_link("utun3").label, "utun3");
}

// Uptime drops the seconds, pads the minutes to two digits and leaves out the days when there are
// none. Sizes step up at exactly 1024 and have one decimal from K onwards, while plain bytes have
// none.
TEST(SysInfo, Formats) {
  EXPECT_EQ(format_uptime(86400 + 3 * 3600 + 5 * 60 + 7), "1 days, 3:05");
  EXPECT_EQ(format_uptime(59 * 60), "0:59");
  EXPECT_EQ(format_uptime(12 * 86400 + 23 * 3600), "12 days, 23:00");
  EXPECT_EQ(format_usage(37, 16.0 * 1024 * 1024 * 1024), "37% of 16.0G");
  EXPECT_EQ(format_size(512), "512B");
  EXPECT_EQ(format_size(15.5 * 1024 * 1024 * 1024), "15.5G");
  EXPECT_EQ(format_size(1024), "1.0K");
  // 2048 units of 1024^4 bytes are 2 of the next unit, so the scale has to reach past T.
  EXPECT_EQ(format_size(2048.0 * 1024 * 1024 * 1024 * 1024), "2.0P");
}

// The files hold thousandths of a degree, so 48250 reads as 48.25.
TEST(SysInfo, TemperaturePrefersCpuGroups) {
  TempDir sys;
  sys.write("hwmon/hwmon0/name", "acpitz\n");
  sys.write("hwmon/hwmon0/temp1_input", "27800\n");
  sys.write("hwmon/hwmon1/name", "coretemp\n");
  sys.write("hwmon/hwmon1/temp1_input", "48250\n");
  sys.write("hwmon/hwmon1/temp2_input", "51000\n");
  auto groups = _linux_temperatures(sys.path().string());
  ASSERT_EQ(groups.size(), 2u);
  // The acpitz group is in hwmon0, yet coretemp is chosen. Within the group the first reading is
  // taken, not the hottest one, which would be 51.
  EXPECT_EQ(_pick_temperature(groups), 48.25);
  // With no CPU group the first one listed answers, even though the other is warmer.
  EXPECT_EQ(_pick_temperature({{"acpitz", {30}}, {"nvme", {40}}}), 30);
  // A group may have a name and no readings; it must not be indexed blindly.
  EXPECT_EQ(_pick_temperature({{"empty", {}}}), std::nullopt);

  TempDir zones;  // a board without hwmon: thermal zones
  zones.write("thermal/thermal_zone0/type", "cpu-thermal\n");
  zones.write("thermal/thermal_zone0/temp", "45000\n");
  EXPECT_EQ(_pick_temperature(_linux_temperatures(zones.path().string())), 45);
}

// Windows and macOS figures come from outside programs; here their recorded
// outputs. Windows: the release by version and product type, and the CPU use
// where there are no load averages. macOS: memory from sysctl and vm_stat.
TEST(SysInfo, WindowsAndMacFiguresFromRecordedOutput) {
  // The build number separates Windows 10 from 11, and a product type other than 1 means a server:
  // 26100 with type 3 is Server 2025. Versions before 10 keep their number, and text that is no
  // version leaves plain "Windows".
  struct Case {
    std::string version, os;
  } releases[] = {
      {"10.0.22631|1\r\n", "Windows 11"},
      {"10.0.19045|1", "Windows 10"},
      {"10.0.20348|3", "Windows Server 2022"},
      {"10.0.17763|2", "Windows Server 2019"},
      {"10.0.26100|3", "Windows Server 2025"},
      {"6.3.9600|1", "Windows 6.3"},
      {"", "Windows"},
      {"no es una version", "Windows"},
  };
  for (const auto& c : releases) {
    ScopedOs os(Os::Windows);
    // A new fake for each release keeps answers and recorded calls from carrying over into the
    // next one.
    FakeProcessRunner fake;
    ScopedProcessRunner scoped(fake);
    // Two scripts go through powershell. This broad rule answers the CPU question, and the full
    // command line below answers the one about the release, so a change to that script's text has
    // to be repeated here.
    fake.on({"powershell"}, veltra::testing::ok("17.5\r\n"));
    fake.on({"powershell", "-NoProfile", "-NonInteractive", "-Command",
             "$o = Get-CimInstance Win32_OperatingSystem; '{0}|{1}' -f $o.Version, $o.ProductType"},
            veltra::testing::ok(c.version));
    // Handing over an address keeps system_info from asking the echo services.
    Json info = system_info(std::string("192.0.2.1"));
    EXPECT_EQ(info["OS"], c.os) << c.version;
    EXPECT_EQ(info["System load"], "18%");
    // Each outside program must run with a time limit, or one that hangs would hold up the whole
    // report.
    for (const auto& call : fake.calls()) EXPECT_GT(call.options.timeout, 0);
  }
  {
    ScopedOs os(Os::Windows);
    FakeProcessRunner fake;
    ScopedProcessRunner scoped(fake);
    fake.on({"powershell"}, veltra::testing::fail(1, "CIM no disponible"));
    Json info = system_info(std::string("192.0.2.1"));
    // A figure that cannot be read is left out altogether, whereas the OS always has a value to
    // fall back on.
    EXPECT_FALSE(info.contains("System load"));
    EXPECT_EQ(info["OS"], "Windows");
  }

  // With pages of 16384 bytes, 17179869184 bytes are 1048576 pages. Taking free plus inactive as
  // available, 3620 + 305512 = 309132, leaves 739444 in use, or 70.5%, shown as 71%.
  const std::string vm_stat =
      "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
      "Pages free:                                3620.\n"
      "Pages active:                            310342.\n"
      "Pages inactive:                          305512.\n"
      "Pages speculative:                         1933.\n"
      "Pages throttled:                              0.\n"
      "Pages wired down:                        141129.\n"
      "Pages purgeable:                           6112.\n"
      "\"Translation faults\":                 512683210.\n"
      "Pages copy-on-write:                   18367451.\n";
  // Both programs are needed for the figure. If either fails, or vm_stat's text lacks the page
  // size and the other counts, the key must be missing rather than hold a wrong number.
  struct MacCase {
    veltra::RunResult memsize, vm;
    std::optional<std::string> memory;
  } macs[] = {
      {veltra::testing::ok("17179869184\n"), veltra::testing::ok(vm_stat), "71% of 16.0G"},
      {veltra::testing::ok("17179869184\n"), veltra::testing::fail(1), std::nullopt},
      {veltra::testing::fail(1), veltra::testing::ok(vm_stat), std::nullopt},
      {veltra::testing::ok("17179869184\n"), veltra::testing::ok("Pages free: 12.\n"), std::nullopt},
  };
  for (const auto& c : macs) {
    ScopedOs os(Os::Mac);
    FakeProcessRunner fake;
    ScopedProcessRunner scoped(fake);
    fake.on({"sysctl", "-n", "hw.memsize"}, c.memsize);
    fake.on({"vm_stat"}, c.vm);
    Json info = system_info(std::string("192.0.2.1"));
    if (c.memory)
      EXPECT_EQ(info["Memory usage"], *c.memory);
    else
      EXPECT_FALSE(info.contains("Memory usage")) << info.dump();
    for (const auto& call : fake.calls()) EXPECT_GT(call.options.timeout, 0);
  }
}

namespace {
// The position in `echo` matters: the first service is asked with "?format=json", the second at
// "/ip" and the third at its plain address. Everything points at loopback, so the tests need no
// internet.
Settings loopback_settings(const std::vector<std::string>& echo, int probe_port = 53) {
  return Settings(Json{{"network", {{"ip_echo_services", echo}, {"probe_host", "127.0.0.1"}, {"probe_port", probe_port}}}});
}
}  // namespace

TEST(NetUtil, PublicIpAsksEchoServicesInOrder) {
  HttpStub json_bad([](const StubRequest&) { return StubResponse{200, "<html>hola</html>", "text/html"}; });
  HttpStub second([](const StubRequest&) { return StubResponse{503, "busy"}; });
  HttpStub third([](const StubRequest&) { return StubResponse{200, " 198.51.100.7\n"}; });
  auto s = loopback_settings({json_bad.url(), second.url(), third.url()});
  // An HTML page with status 200 and a 503 are both passed over. The third answer is accepted once
  // its surrounding blanks are trimmed.
  EXPECT_EQ(get_public_ip(2, s), "198.51.100.7");
  EXPECT_EQ(json_bad.requests().at(0).target, "/?format=json");
  EXPECT_EQ(second.requests().at(0).target, "/ip");
  EXPECT_EQ(third.requests().at(0).target, "/");

  HttpStub first([](const StubRequest&) { return StubResponse{200, R"({"ip":"203.0.113.5"})", "application/json"}; });
  EXPECT_EQ(get_public_ip(2, loopback_settings({first.url(), second.url(), third.url()})), "203.0.113.5");
  // The one request on record is from the first look-up above, since the stub is shared by both.
  EXPECT_EQ(second.requests().size(), 1u);  // not asked again

  // Nothing listens on this port, so the connection is refused and a look-up without any answer
  // can be tried.
  std::string closed = "http://127.0.0.1:" + std::to_string(HttpStub::closed_port());
  EXPECT_EQ(get_public_ip(1, loopback_settings({closed, closed, closed})), std::nullopt);

  // A first service that answers with the bare address, as the others do.
  HttpStub plain_first([](const StubRequest&) { return StubResponse{200, "192.0.2.44\n"}; });
  EXPECT_EQ(get_public_ip(2, loopback_settings({plain_first.url(), closed, closed})), "192.0.2.44");

  // An answer becomes the Endpoint line of client files: only an address is
  // taken, never text that would add lines (or anything else) of its own.
  HttpStub hostile_json([](const StubRequest&) {
    return StubResponse{200, R"({"ip":"1.2.3.4\nPostUp = touch /tmp/x"})", "application/json"};
  });
  HttpStub hostile_text([](const StubRequest&) { return StubResponse{200, "1.2.3.4\n[Peer]\nPublicKey = x\n"}; });
  // Both answers begin with a valid address. They must be refused whole, not cut at the line
  // break; the \n inside the JSON text becomes a real one when parsed.
  EXPECT_EQ(get_public_ip(1, loopback_settings({hostile_json.url(), hostile_text.url(), closed})), std::nullopt);
}

TEST(NetUtil, SystemInfoKeysAndGivenAddress) {
  HttpStub echo([](const StubRequest&) { return StubResponse{200, "203.0.113.1"}; });
  auto s = loopback_settings({echo.url(), echo.url(), echo.url()});
  auto info = system_info(std::string("192.0.2.44"), s);
  EXPECT_TRUE(echo.requests().empty());
  EXPECT_EQ(info["IP"], "192.0.2.44");
  // No system is overridden in this test, so it reads the real machine and expects that to be
  // Linux.
  EXPECT_EQ(info["OS"].get<std::string>().rfind("Linux ", 0), 0u);
  // Keys in their fixed order (those present).
  std::vector<std::string> order = {"System load", "Up time", "Memory usage", "CPU temp", "Usage of /", "IP", "OS"};
  // `pos` only moves forward, so a key that is unknown, repeated or out of order is not found.
  // Missing ones are simply passed: without "CPU temp", the search goes on from index 3 after
  // "Memory usage" and finds "Usage of /" at 4.
  size_t pos = 0;
  for (auto it = info.begin(); it != info.end(); ++it) {
    auto found = std::find(order.begin() + pos, order.end(), it.key());
    // Has to stop the test: with `found` at the end, `pos` would land beyond the list and the next
    // search would start out of range.
    ASSERT_NE(found, order.end()) << it.key();
    pos = found - order.begin() + 1;
  }
  EXPECT_TRUE(info.contains("Up time"));
  EXPECT_TRUE(info.contains("Memory usage"));

  std::string closed = "http://127.0.0.1:" + std::to_string(HttpStub::closed_port());
  // Unlike the other figures, an unknown address keeps its key and shows a fixed text.
  EXPECT_EQ(system_info(std::nullopt, loopback_settings({closed, closed, closed}))["IP"], "N/A");
}

TEST(NetUtil, LocalAddressAndConnectivityUseTheProbeTarget) {
  HttpStub listener;
  auto s = loopback_settings({}, listener.port());
  EXPECT_EQ(get_local_ip(s), "127.0.0.1");
  EXPECT_TRUE(local_addresses(s).count("127.0.0.1"));
  EXPECT_TRUE(there_is_connection(2, s));
  EXPECT_FALSE(there_is_connection(2, loopback_settings({}, HttpStub::closed_port())));
  EXPECT_TRUE(is_ip_address("10.0.0.1"));
  EXPECT_TRUE(is_ip_address("2001:db8::1"));
  // The check is stricter than the classic inet_aton, which accepts three-part addresses.
  EXPECT_FALSE(is_ip_address("10.0.0"));
  EXPECT_FALSE(is_ip_address("<html>"));
  EXPECT_FALSE(is_ip_address(""));
}

// The status message asks for the public address every 20 seconds: it is
// looked up again only when it may have changed.
TEST(NetUtil, PublicAddressIsKeptUntilItMayHaveChanged) {
  // The cache sees these variables through lambdas that capture by reference, so the test changes
  // the time, the route or the answer simply by assigning to them.
  double clock = 1000;
  int lookups = 0;
  std::optional<std::string> answer = "203.0.113.7";
  std::string route = "eth0 0101A8C0 0;192.168.1.20";
  // A good answer is kept for 600 seconds and a failed one for 10. The comma expression counts the
  // look-up and then returns the current answer.
  PublicAddressCache cache([&] { return ++lookups, answer; }, [&] { return route; }, 600, 10, [&] { return clock; });

  EXPECT_EQ(cache.get(), "203.0.113.7");
  clock += 599;
  answer = "198.51.100.1";  // changed at the ISP: not seen while the route stays
  EXPECT_EQ(cache.get(), "203.0.113.7");
  EXPECT_EQ(lookups, 1);
  // The age is now exactly 600, which already counts as expired; at 599 the old address was still
  // given.
  clock += 1;  // kept long enough
  EXPECT_EQ(cache.get(), "198.51.100.1");
  EXPECT_EQ(lookups, 2);

  // The clock stands still here, so the changed route alone causes the new look-up.
  route = "wlan0 0101A8C0 600;192.168.1.33";  // another network: asked at once
  answer = "192.0.2.50";
  EXPECT_EQ(cache.get(), "192.0.2.50");
  EXPECT_EQ(lookups, 3);

  // A failed look-up is kept only for the questions of one status message.
  clock += 600;
  answer = std::nullopt;
  // The last good address is not handed out once it has expired and the look-up fails. The second
  // question is answered from the kept failure, so the count rises only by one.
  EXPECT_EQ(cache.get(), std::nullopt);
  EXPECT_EQ(cache.get(), std::nullopt);
  EXPECT_EQ(lookups, 4);
  // Ten seconds are enough after a failure, so a machine that is back online does not wait the
  // full 600.
  clock += 10;
  answer = "192.0.2.51";
  EXPECT_EQ(cache.get(), "192.0.2.51");
  EXPECT_EQ(lookups, 5);
}

TEST(NetUtil, RouteFingerprintNamesTheWayOut) {
  Settings s(Json{{"network", {{"probe_host", "127.0.0.1"}, {"probe_port", 9}}}});
  std::string here = route_fingerprint(s);
  // The fingerprint must not vary by itself: anything like a time in it would make the cache ask
  // again on every call.
  EXPECT_EQ(here, route_fingerprint(s));  // nothing changed
  EXPECT_NE(here.find("127.0.0.1"), std::string::npos) << here;  // the local address toward the probe host
}
