/*
 * Finds the interface of the default route and describes its link as a JSON record. link_info
 * first asks default_interface for the name, then hands it to _link_record together with the
 * reader for the running system and stats_speed as a second source for the speed. The readers
 * parse program output or kernel files, and fall back on guessing the kind from the interface's
 * name. Programs run through _run_fact, so one that cannot be started looks like one that failed
 * without output.
 */
#include "ostrel/netinfo.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"

#ifdef __linux__
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#endif

VELTRA_LOGGER(lc_netinfo, "netinfo")

namespace ostrel {

namespace fs = std::filesystem;
using veltra::Json;

// "wlan" contains "lan", which is also an Ethernet hint, so these must be tested before
// _ETH_HINTS. Names are lower-cased before the comparison, so the hints must be in lower case.
const std::vector<std::string> _WIFI_HINTS = {"wi-fi", "wifi", "wlan", "wlp", "airport", "inalámbric", "wireless"};
const std::vector<std::string> _ETH_HINTS = {"ethernet", "eth", "enp", "eno", "ens", "en0", "lan", "cable"};

namespace {

std::string lower(std::string s) {
  // ASCII only: the hints are matched byte-wise, and "inalámbric" keeps its
  // lower-case accented letter whatever the case of the rest.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains_any(const std::string& s, const std::vector<std::string>& hints) {
  for (const auto& h : hints)
    if (s.find(h) != std::string::npos) return true;
  return false;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::optional<int> stats_speed(const std::string& dev) {
#ifdef __linux__
  // What the kernel's ethtool interface reports (drivers that leave the sysfs
  // file at -1 sometimes answer here).
  if (dev.size() >= IFNAMSIZ) return std::nullopt;
  // The socket carries no traffic; it is only the handle that the ioctl needs.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return std::nullopt;
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&cmd);
  std::optional<int> out;
  if (::ioctl(s, SIOCETHTOOL, &ifr) == 0) {
    unsigned speed = ethtool_cmd_speed(&cmd);
    // Zero, the driver's "unknown" value and anything from 10000000 up count as no speed; what is
    // left fits an int.
    if (speed != static_cast<unsigned>(SPEED_UNKNOWN) && speed > 0 && speed < 10000000) out = static_cast<int>(speed);
  }
  ::close(s);
  return out;
#else
  (void)dev;
  return std::nullopt;
#endif
}

}  // namespace

veltra::RunResult _run_fact(const veltra::Argv& argv) {
  try {
    return veltra::process_runner().run(argv, veltra::RunOptions{.timeout = 30});
  } catch (const veltra::ProcessError& e) {
    veltra::log_debug(lc_netinfo(), "no se pudo ejecutar %s: %s", veltra::describe_argv(argv), e.what());
    return veltra::RunResult{1, {}, {}};
  }
}

std::string _powershell(const std::string& script) {
  auto r = _run_fact({"powershell", "-NoProfile", "-NonInteractive", "-Command", script});
  return r.ok() ? veltra::trim(r.out) : std::string();
}

std::string kind_from_name(const std::string& name) {
  std::string n = lower(name);
  if (contains_any(n, _WIFI_HINTS)) return WIFI;
  if (contains_any(n, _ETH_HINTS)) return ETHERNET;
  return OTHER;
}

// Takes the first number followed by an optional G, M or K and a b. "866.7 MBit/s" gives 867 and
// "1,5 Gbps" becomes 1.5 * 1000 = 1500. "100 Kbps" is 0.1, which rounds to 0 and so to nothing. In
// "1.234,5 Mbps" the comma turns into a second dot, stod stops before it, and the text is refused.
std::optional<int> speed_to_mbps(const std::string& text) {
  static const std::regex re(R"(([\d.,]+)\s*([GMKgmk])?[bB])");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  std::string num = m[1].str();
  for (auto& c : num)
    if (c == ',') c = '.';
  double value;
  try {
    size_t used = 0;
    value = std::stod(num, &used);
    if (used != num.size()) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  char unit = m[2].matched ? static_cast<char>(std::toupper(static_cast<unsigned char>(m[2].str()[0]))) : 'M';
  double factor = unit == 'G' ? 1000.0 : unit == 'K' ? 0.001 : 1.0;
  double mbps = std::nearbyint(value * factor);  // default rounding mode: half to even
  if (mbps == 0 || !std::isfinite(mbps)) return std::nullopt;
  return static_cast<int>(mbps);
}

// Ranks compare the metric first, then cable against the rest. With wlan0 and eth0 both at 100,
// (100, 0) beats (100, 1) and eth0 wins; with wlan0 at 50, wlan0 wins. On a full tie the strict
// comparison keeps the earlier candidate.
std::optional<std::string> pick_default(const std::vector<std::pair<std::string, long>>& candidates) {
  const std::pair<std::string, long>* best = nullptr;
  auto rank = [](const std::pair<std::string, long>& c) {
    return std::make_pair(c.second, kind_from_name(c.first) == ETHERNET ? 0 : 1);
  };
  for (const auto& c : candidates)
    if (!best || rank(c) < rank(*best)) best = &c;
  if (!best) return std::nullopt;
  return best->first;
}

std::vector<DefaultRoute> default_routes_in_route_table(const std::string& table) {
  std::vector<DefaultRoute> routes;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    // Needs all eight fields up to the mask, so a line cut short is skipped. Both destination and
    // mask must be zero for a default route.
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (destination != "00000000" || mask != "00000000") continue;
    try {
      if ((std::stoul(flags, nullptr, 16) & 0x1) == 0) continue;  // RTF_UP
      // The table holds the address as its bytes in memory, read as a number.
      uint32_t in_memory = static_cast<uint32_t>(std::stoul(gateway, nullptr, 16));
      routes.push_back({iface, ntohl(in_memory), std::stol(metric)});
    } catch (const std::exception&) {
    }
  }
  return routes;
}

std::optional<std::string> default_interface_in_route_table(const std::string& table) {
  std::vector<std::pair<std::string, long>> candidates;
  for (const auto& r : default_routes_in_route_table(table)) candidates.emplace_back(r.interface, r.metric);
  return pick_default(candidates);
}

std::optional<std::string> default_interface(const std::string& proc_route) {
  if (veltra::is_windows()) {
    std::string out = _powershell(
        "Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | ForEach-Object { $i = "
        "Get-NetIPInterface -InterfaceIndex $_.ifIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue; "
        "'{0}|{1}' -f $_.InterfaceAlias, ($_.RouteMetric + $i.InterfaceMetric) }");
    std::vector<std::pair<std::string, long>> candidates;
    for (const auto& line : lines_of(out)) {
      // The metric follows the last bar, so an alias that contains a bar itself stays whole.
      size_t bar = line.rfind('|');
      std::string alias = veltra::trim(bar == std::string::npos ? line : line.substr(0, bar));
      std::string metric = bar == std::string::npos ? "" : veltra::trim(line.substr(bar + 1));
      if (alias.empty()) continue;
      long m = 0;
      if (!metric.empty()) {
        try {
          size_t used = 0;
          m = std::stol(metric, &used);
          if (used != metric.size()) m = 9999;
        } catch (...) {
          // An unreadable metric keeps the interface as a candidate but ranks it behind those with
          // usual metrics. A missing metric counts as 0.
          m = 9999;
        }
      }
      candidates.emplace_back(alias, m);
    }
    return pick_default(candidates);
  }
  if (veltra::is_mac()) {
    // The exit status is not looked at: a failed run just has no "interface:" line to find, and
    // the result is nothing.
    auto r = _run_fact({"route", "-n", "get", "default"});
    static const std::regex re(R"(^\s*interface:\s*(\S+))");
    for (const auto& line : lines_of(r.out)) {
      std::smatch m;
      if (std::regex_search(line, m, re)) return m[1].str();
    }
    return std::nullopt;
  }
  // One read of the kernel's table rather than a program every status cycle.
  if (!proc_route.empty())
    if (auto table = veltra::read_file(proc_route)) return default_interface_in_route_table(*table);
  // Reached when no table was named or none could be read. A table that was read has the last
  // word, even if it holds no default route.
  auto r = _run_fact({"ip", "route", "show", "default"});
  std::istringstream words(r.out);
  std::string w;
  while (words >> w)
    if (w == "dev") {
      if (words >> w) return w;
      break;
    }
  return std::nullopt;
}

LinkDetails _windows_link(const std::string& alias) {
  std::string quoted;
  // The alias goes inside a single-quoted PowerShell string, where a quote is written twice.
  // Without this, an alias with a quote would end the string early and the rest would be read as
  // script.
  for (char c : alias) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  std::string out = _powershell("$a = Get-NetAdapter -Name '" + quoted +
                                "' -ErrorAction SilentlyContinue; if ($a) { '{0}|{1}' -f $a.LinkSpeed, "
                                "$a.PhysicalMediaType }");
  // The speed stands before the first bar and the medium after it. When no adapter is found the
  // output is empty: the kind then comes from the alias and the speed stays unset.
  size_t bar = out.find('|');
  std::string speed = bar == std::string::npos ? out : out.substr(0, bar);
  std::string media = bar == std::string::npos ? "" : out.substr(bar + 1);
  std::string lm = lower(media);
  LinkDetails d;
  if (media.find("802.11") != std::string::npos || lm.find("wireless") != std::string::npos)
    d.kind = WIFI;
  else if (media.find("802.3") != std::string::npos || lm.find("ethernet") != std::string::npos)
    d.kind = ETHERNET;
  else
    d.kind = kind_from_name(alias);
  d.speed_mbps = speed_to_mbps(speed);
  return d;
}

LinkDetails _linux_link(const std::string& dev, const std::string& sys_class_net) {
  LinkDetails d;
  // The name comes from `ip` output; never let it walk out of the directory.
  if (dev.empty() || dev.find('/') != std::string::npos || dev == "." || dev == "..") {
    d.kind = kind_from_name(dev);
    return d;
  }
  fs::path base = fs::path(sys_class_net) / dev;
  std::error_code ec;
  // The kernel's wireless entries decide first. Otherwise an existing interface counts as cable
  // unless its name starts with "wl" or "ww"; those go by name, so wlan0 is still Wi-Fi while
  // wwan0, which matches no hint, is "other". The error_code overloads keep a failing lookup from
  // throwing.
  if (fs::exists(base / "wireless", ec) || fs::exists(base / "phy80211", ec))
    d.kind = WIFI;
  else if (fs::is_directory(base, ec) && dev.rfind("wl", 0) != 0 && dev.rfind("ww", 0) != 0)
    d.kind = ETHERNET;
  else
    d.kind = kind_from_name(dev);
  // A speed of -1 or unreadable text leaves the field unset, so that iw below or stats_speed in
  // _link_record can still fill it.
  if (auto text = veltra::read_file(base / "speed")) {
    try {
      int v = std::stoi(veltra::trim(*text));
      if (v > 0) d.speed_mbps = v;
    } catch (...) {
    }
  }
  if (d.kind == WIFI && !d.speed_mbps) {
    auto r = _run_fact({"iw", "dev", dev, "link"});
    // A line such as "tx bitrate: 866.7 MBit/s" yields the number and its unit, which
    // speed_to_mbps turns into 867.
    static const std::regex re(R"(tx bitrate:\s*([\d.]+)\s*(\S+))");
    std::smatch m;
    if (r.ok() && std::regex_search(r.out, m, re)) d.speed_mbps = speed_to_mbps(m[1].str() + " " + m[2].str());
  }
  return d;
}

LinkDetails _mac_link(const std::string& dev) {
  LinkDetails d;
  auto ports = _run_fact({"networksetup", "-listallhardwareports"});
  std::string current;
  std::optional<std::string> port_name;
  for (const auto& line : lines_of(ports.out)) {
    // A port's name comes on a line before its device, so current holds the latest name seen when
    // the wanted device turns up. The offsets 14 and 7 are the lengths of the two labels.
    if (line.rfind("Hardware Port:", 0) == 0) {
      current = veltra::trim(line.substr(14));
    } else if (line.rfind("Device:", 0) == 0 && veltra::trim(line.substr(7)) == dev) {
      port_name = current;
      break;
    }
  }
  // The port name goes before the device name because en0 is itself an Ethernet hint: on a machine
  // whose en0 is the "Wi-Fi" port, the device name alone would give cable.
  std::string by_port = port_name ? kind_from_name(*port_name) : OTHER;
  d.kind = by_port != OTHER ? by_port : kind_from_name(dev);
  auto ifc = _run_fact({"ifconfig", dev});
  // Looks for the figure in brackets on the media line: "media: autoselect (1000baseT)" gives
  // 1000. Excluding the line break keeps the match from running on into another line.
  static const std::regex re(R"(media:[^(\n]*\((\d+)\s*base)", std::regex::icase);
  std::smatch m;
  if (std::regex_search(ifc.out, m, re)) {
    int v = std::stoi(m[1].str());
    if (v > 0) d.speed_mbps = v;
  }
  d.label = port_name && !port_name->empty() ? *port_name : dev;
  return d;
}

Json _link_record(const std::optional<std::string>& iface, const std::function<LinkDetails(const std::string&)>& details,
                  const std::function<std::optional<int>(const std::string&)>& stats) {
  Json rec = Json::object();
  // With no default route the record still has all its keys, so readers need not test for missing
  // ones.
  if (!iface) {
    rec["interface"] = nullptr;
    rec["label"] = nullptr;
    rec["kind"] = OTHER;
    rec["speed_mbps"] = nullptr;
    rec["suggest_ethernet"] = false;
    return rec;
  }
  LinkDetails d;
  // A reader that throws costs only the details: the kind is guessed from the name and the record
  // is still built.
  try {
    d = details(*iface);
  } catch (const std::exception& e) {
    veltra::log_warning(lc_netinfo(), "no se pudo leer el enlace de %s: %s", *iface, e.what());
    d = LinkDetails{kind_from_name(*iface), std::nullopt, std::nullopt};
  }
  // The second source is asked only when the reader found no speed, and never replaces one that it
  // did find.
  if (!d.speed_mbps) {
    auto s = stats(*iface);
    if (s && *s > 0) d.speed_mbps = s;
  }
  std::string kind = d.kind.value_or(OTHER);
  rec["interface"] = *iface;
  rec["label"] = d.label.value_or(*iface);
  rec["kind"] = kind;
  rec["speed_mbps"] = d.speed_mbps ? Json(*d.speed_mbps) : Json(nullptr);
  rec["suggest_ethernet"] = kind == WIFI;
  return rec;
}

// The routing table path matters on Linux only; default_interface returns on Windows and macOS
// before looking at it.
Json link_info() {
  auto details = [](const std::string& dev) {
    if (veltra::is_windows()) return _windows_link(dev);
    if (veltra::is_mac()) return _mac_link(dev);
    return _linux_link(dev);
  };
  // Asked every few status cycles: a read of the kernel's table, no program.
  return _link_record(default_interface("/proc/net/route"), details, stats_speed);
}

}  // namespace ostrel
