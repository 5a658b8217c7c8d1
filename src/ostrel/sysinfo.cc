/*
 * Collects facts about the machine as short display texts in one JSON object. system_info asks one
 * reader per fact; a reader returns nothing when its source is missing or unreadable, and that key
 * is then left out, while "IP" and "OS" are present in any case. Some readers pick their platform
 * by preprocessor and some at run time, and the numbers become text through the shared format
 * functions. The temperature and release parsers take their input as arguments, so they can be run
 * on data from elsewhere.
 */
#include "ostrel/sysinfo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "base/files.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "ostrel/netinfo.h"
#include "ostrel/netutil.h"

#ifndef _WIN32
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

namespace ostrel {

namespace fs = std::filesystem;
using veltra::Json;
using veltra::strfmt;

namespace {

std::string fixed(double v, int decimals) {
  std::ostringstream os;
  os.setf(std::ios::fixed);
  os.precision(decimals);
  os << v;
  return os.str();
}

// A number read the way the outside programs print it ("12", "12.5", "12,5").
std::optional<double> number_of(std::string text) {
  text = veltra::trim(text);
  // The comma is read as a decimal mark, not as a thousands separator: "12,5" gives 12.5, while
  // "1,234.5" becomes "1.234.5", is not consumed to its end and is rejected below.
  std::replace(text.begin(), text.end(), ',', '.');
  if (text.empty()) return std::nullopt;
  try {
    size_t used = 0;
    double v = std::stod(text, &used);
    if (used != text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> load_text() {
  if (veltra::is_windows()) {
    // Windows has no load averages: the CPU use instead, as the processors report it.
    auto percent = number_of(_powershell(
        "(Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average).Average"));
    if (!percent) return std::nullopt;
    return fixed(*percent, 0) + "%";
  }
#ifndef _WIN32
  double avg[3];
  if (getloadavg(avg, 3) == 3) return fixed(avg[0], 2) + ", " + fixed(avg[1], 2) + ", " + fixed(avg[2], 2);
#endif
  return std::nullopt;
}

std::optional<double> uptime_seconds() {
#if defined(_WIN32)
  return GetTickCount64() / 1000.0;
#elif defined(__APPLE__)
  timeval boot{};
  size_t len = sizeof boot;
  int mib[2] = {CTL_KERN, KERN_BOOTTIME};
  if (sysctl(mib, 2, &boot, &len, nullptr, 0) != 0) return std::nullopt;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The kernel gives the moment of boot, not a duration, so the uptime is the wall clock minus
  // that moment.
  return std::chrono::duration<double>(now).count() - (boot.tv_sec + boot.tv_usec / 1e6);
#else
  auto text = veltra::read_file("/proc/uptime");
  if (!text) return std::nullopt;
  try {
    // The file holds two numbers; stod stops at the blank after the first, which is the seconds
    // since boot.
    return std::stod(*text);
  } catch (...) {
    return std::nullopt;
  }
#endif
}

// macOS: the total from `sysctl -n hw.memsize`, the part in use from `vm_stat`
// (pages free and inactive count as available, as Activity Monitor has it).
std::optional<std::string> mac_memory_text() {
  auto total = number_of(_run_fact({"sysctl", "-n", "hw.memsize"}).out);
  veltra::RunResult vm = _run_fact({"vm_stat"});
  if (!total || *total <= 0 || !vm.ok()) return std::nullopt;
  static const std::regex page_size(R"(page size of (\d{1,9}) bytes)");
  static const std::regex pages(R"(^Pages (free|inactive):\s+(\d{1,15})\.?\s*$)");
  std::smatch m;
  if (!std::regex_search(vm.out, m, page_size)) return std::nullopt;
  double page = std::stod(m[1].str());
  double available = 0;
  int found = 0;
  std::istringstream lines(vm.out);
  for (std::string line; std::getline(lines, line);) {
    line = veltra::trim(line);
    if (std::regex_match(line, m, pages)) {
      available += std::stod(m[2].str()) * page;
      ++found;
    }
  }
  // Both lines are needed, since a missing one would overstate the use. With 16384-byte pages,
  // 262144 of them available and 8 GiB in total, 4 GiB are in use and the text is "50% of 8.0G".
  if (found != 2) return std::nullopt;
  return format_usage(std::max(0.0, *total - available) / *total * 100.0, *total);
}

std::optional<std::string> memory_text() {
  if (veltra::is_mac()) return mac_memory_text();
#if defined(_WIN32)
  MEMORYSTATUSEX st{};
  st.dwLength = sizeof st;
  if (!GlobalMemoryStatusEx(&st)) return std::nullopt;
  return format_usage(st.dwMemoryLoad, static_cast<double>(st.ullTotalPhys));
#elif defined(__linux__)
  auto text = veltra::read_file("/proc/meminfo");
  if (!text) return std::nullopt;
  std::map<std::string, double> kb;
  std::istringstream in(*text);
  std::string key;
  double value;
  std::string unit;
  // The key keeps its colon, which is why the lookups below spell "MemTotal:". getline drops the
  // unit at the end of the line so that the next read starts on a key.
  while (in >> key >> value) {
    std::getline(in, unit);
    kb[key] = value;
  }
  double total = kb["MemTotal:"];
  if (total <= 0) return std::nullopt;
  // Older kernels do not report MemAvailable; free memory, buffers and cache together are the
  // usual estimate. A key that is missing counts as 0.
  double avail = kb.count("MemAvailable:") ? kb["MemAvailable:"] : kb["MemFree:"] + kb["Buffers:"] + kb["Cached:"];
  return format_usage((total - avail) / total * 100.0, total * 1024.0);
#else
  return std::nullopt;
#endif
}

std::optional<std::string> disk_text() {
#ifdef _WIN32
  std::string drive = veltra::env_var("SystemDrive").value_or("C:") + "\\";
  ULARGE_INTEGER free_caller, total, free_total;
  if (!GetDiskFreeSpaceExA(drive.c_str(), &free_caller, &total, &free_total)) return std::nullopt;
  double t = static_cast<double>(total.QuadPart);
  double used = t - static_cast<double>(free_total.QuadPart);
  if (t <= 0) return std::nullopt;
  return format_usage(used / t * 100.0, t);
#else
  struct statvfs st{};
  if (statvfs("/", &st) != 0) return std::nullopt;
  double total = static_cast<double>(st.f_blocks) * st.f_frsize;
  // f_bfree includes the blocks reserved for root and f_bavail does not. With 100 blocks, 10 free
  // and 5 available, 90 are used and the share is 90 / 95, shown as 95%, although the size printed
  // is still that of all 100.
  double used = (static_cast<double>(st.f_blocks) - st.f_bfree) * st.f_frsize;
  double avail = static_cast<double>(st.f_bavail) * st.f_frsize;
  // Share of the space usable by ordinary users, as `df` shows it.
  if (used + avail <= 0) return std::nullopt;
  return format_usage(used / (used + avail) * 100.0, total);
#endif
}

std::string os_text() {
  std::string release;
  if (veltra::is_windows()) {
    release = _windows_release(_powershell(
        "$o = Get-CimInstance Win32_OperatingSystem; '{0}|{1}' -f $o.Version, $o.ProductType"));
  } else {
#ifndef _WIN32
    utsname u{};
    if (uname(&u) == 0) release = u.release;
#endif
  }
  return release.empty() ? veltra::system_name() : veltra::system_name() + " " + release;
}

std::optional<double> read_number(const fs::path& p) {
  auto t = veltra::read_file(p);
  if (!t) return std::nullopt;
  try {
    return std::stod(veltra::trim(*t));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string _windows_release(const std::string& version_and_type) {
  // "<major>.<minor>.<build>|<product type>": 1 a workstation, 2 and 3 servers.
  static const std::regex re(R"((\d+)\.(\d+)\.(\d+)\|(\d+))");
  std::smatch m;
  std::string text = veltra::trim(version_and_type);
  // The length limits keep stoi and stol from overflowing: nine digits fit even in a 32-bit long.
  // Text of another shape gives an empty release, and os_text then shows the system name alone.
  if (!std::regex_match(text, m, re) || m[1].length() > 4 || m[2].length() > 4 || m[3].length() > 9) return {};
  int major = std::stoi(m[1].str()), minor = std::stoi(m[2].str());
  long build = std::stol(m[3].str());
  bool server = m[4].str() != "1";
  if (major != 10 || minor != 0) return m[1].str() + "." + m[2].str();
  // Windows 11 still reports version 10.0, so the build number tells them apart.
  if (!server) return build >= 22000 ? "11" : "10";
  // Server editions share the version 10.0 and differ by build.
  static const std::pair<long, const char*> servers[] = {
      {26100, "Server 2025"}, {20348, "Server 2022"}, {17763, "Server 2019"}, {14393, "Server 2016"}};
  // The list must stay in descending order because the first entry not above the build wins: 20348
  // gives "Server 2022", and a build below 14393 gives plain "Server".
  for (const auto& [first_build, name] : servers)
    if (build >= first_build) return name;
  return "Server";
}

// Divides by 1024 until the value drops below it: 1536 becomes 1.5 after one step and prints
// "1.5K". A value still too large after the five units is printed in P.
std::string format_size(double bytes) {
  const char* units[] = {"B", "K", "M", "G", "T"};
  for (int i = 0; i < 5; ++i) {
    if (std::abs(bytes) < 1024.0) {
      if (i == 0) return std::to_string(static_cast<long long>(bytes)) + "B";
      return fixed(bytes, 1) + units[i];
    }
    bytes /= 1024.0;
  }
  return fixed(bytes, 1) + "P";
}

// Fractions of a second are dropped and minutes padded to two digits: 93784 seconds are one day,
// two hours and three minutes, shown as "1 days, 2:03".
std::string format_uptime(double seconds) {
  long total = static_cast<long>(seconds);
  long days = total / 86400;
  long hours = total % 86400 / 3600;
  long minutes = total % 3600 / 60;
  std::string hm = std::to_string(hours) + ":" + (minutes < 10 ? "0" : "") + std::to_string(minutes);
  return days > 0 ? std::to_string(days) + " days, " + hm : hm;
}

std::string format_usage(double percent, double total_bytes) {
  return fixed(percent, 0) + "% of " + format_size(total_bytes);
}

// Groups keep the order in which their names are first met, and sensors with the same name share
// one group. That order matters, because _pick_temperature takes the first reading it finds.
std::vector<std::pair<std::string, std::vector<double>>> _linux_temperatures(const std::string& sys_class) {
  std::vector<std::pair<std::string, std::vector<double>>> groups;
  auto add = [&](const std::string& name, double celsius) {
    for (auto& g : groups)
      if (g.first == name) {
        g.second.push_back(celsius);
        return;
      }
    groups.push_back({name, {celsius}});
  };
  auto sorted_entries = [](const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A missing or unreadable directory ends the loop through the error code and gives an empty
    // list. The sort makes the result repeatable, since the directory order is unspecified.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& hw : sorted_entries(fs::path(sys_class) / "hwmon")) {
    auto name = veltra::read_file(hw / "name");
    if (!name) continue;
    std::vector<fs::path> inputs;
    for (const auto& f : sorted_entries(hw)) {
      std::string fn = f.filename().string();
      // "temp" and "_input" take ten characters, so a size above ten asks for something between
      // them, as in "temp1_input".
      if (fn.rfind("temp", 0) == 0 && fn.size() > 10 && fn.substr(fn.size() - 6) == "_input") inputs.push_back(f);
    }
    for (const auto& f : inputs)
      if (auto v = read_number(f)) add(veltra::trim(*name), *v / 1000.0);
  }
  // The thermal zones are a fallback, read when no hwmon sensor gave a value. Both sources count
  // in thousandths of a degree, so 45500 is 45.5.
  if (groups.empty()) {
    for (const auto& zone : sorted_entries(fs::path(sys_class) / "thermal")) {
      if (zone.filename().string().rfind("thermal_zone", 0) != 0) continue;
      auto type = veltra::read_file(zone / "type");
      auto v = read_number(zone / "temp");
      if (type && v) add(veltra::trim(*type), *v / 1000.0);
    }
  }
  return groups;
}

// The order of the preferred names decides, not the order of the groups. Without a match the first
// group with a reading is used.
std::optional<double> _pick_temperature(const std::vector<std::pair<std::string, std::vector<double>>>& groups) {
  for (const char* preferred : {"cpu_thermal", "coretemp", "k10temp", "soc_thermal", "cpu-thermal"})
    for (const auto& g : groups)
      if (g.first == preferred && !g.second.empty()) return g.second.front();
  for (const auto& g : groups)
    if (!g.second.empty()) return g.second.front();
  return std::nullopt;
}

Json system_info(const std::optional<std::string>& public_ip, const Settings& settings,
                 const std::function<std::optional<std::string>()>& ask_public_ip) {
  Json out = Json::object();
  if (auto load = load_text()) out["System load"] = *load;
  if (auto up = uptime_seconds()) out["Up time"] = format_uptime(*up);
  if (auto mem = memory_text()) out["Memory usage"] = *mem;
#ifdef __linux__
  if (auto t = _pick_temperature(_linux_temperatures())) out["CPU temp"] = fixed(*t, 0) + "°C";
#endif
  if (auto disk = disk_text()) out["Usage of /"] = *disk;
  std::optional<std::string> ip = public_ip;
  // A known address spares the lookup; otherwise the caller's function is asked, and get_public_ip
  // only when none was passed.
  if (!ip || ip->empty()) ip = ask_public_ip ? ask_public_ip() : get_public_ip(5.0, settings);
  out["IP"] = ip && !ip->empty() ? *ip : "N/A";
  out["OS"] = os_text();
  return out;
}

}  // namespace ostrel
