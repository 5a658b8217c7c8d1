#pragma once
// The network link this machine's traffic leaves by: the interface of the
// default route, whether it is cable or Wi-Fi, and how fast. Windows and macOS
// are read through their programs (PowerShell, route, networksetup, ifconfig),
// Linux from `ip`, /sys/class/net and `iw`; all via the process runner.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <functional>

#include "base/json.h"
#include "base/process_runner.h"

namespace ostrel {

inline constexpr const char* ETHERNET = "ethernet";
inline constexpr const char* WIFI = "wifi";
inline constexpr const char* OTHER = "other";

extern const std::vector<std::string> _WIFI_HINTS;
extern const std::vector<std::string> _ETH_HINTS;

// "wifi", "ethernet" or "other" from the lower-cased name (Wi-Fi hints first).
std::string kind_from_name(const std::string& name);
// "150 Mbps" -> 150, "1,5 Gbps" -> 1500, "100 Kbps" -> nothing.
std::optional<int> speed_to_mbps(const std::string& text);
// The alias with the lowest metric; cable before Wi-Fi on equal metrics.
std::optional<std::string> pick_default(const std::vector<std::pair<std::string, long>>& candidates);
// Name (Windows: alias) of the default route's interface. On Linux it is read
// from `proc_route` (the kernel's routing table as text, e.g. /proc/net/route)
// when one is named and readable, else from `ip route`.
std::optional<std::string> default_interface(const std::string& proc_route = {});
// A route to 0.0.0.0/0 that is up, as the text of /proc/net/route gives it.
struct DefaultRoute {
  std::string interface;
  uint32_t gateway = 0;  // IPv4 in host order; 0 when the route has no gateway
  long metric = 0;
};
// The default routes that are up in the text of /proc/net/route, in its order;
// torn or unreadable lines are left out.
std::vector<DefaultRoute> default_routes_in_route_table(const std::string& table);
// The default route's interface in that text: the lowest metric first (cable
// first on a tie).
std::optional<std::string> default_interface_in_route_table(const std::string& table);

// What the per-system readers find about one interface.
struct LinkDetails {
  std::optional<std::string> kind;
  std::optional<int> speed_mbps;
  std::optional<std::string> label;
};

LinkDetails _windows_link(const std::string& alias);
// `sys_class_net` is /sys/class/net (tests give a directory of their own).
LinkDetails _linux_link(const std::string& dev, const std::string& sys_class_net = "/sys/class/net");
LinkDetails _mac_link(const std::string& dev);

// Link record: interface, label, kind, speed_mbps, suggest_ethernet.
veltra::Json link_info();

// The record for an interface given how to read its details and the speed
// the system statistics report (link_info's own steps, separated for tests).
veltra::Json _link_record(const std::optional<std::string>& iface,
                          const std::function<LinkDetails(const std::string&)>& details,
                          const std::function<std::optional<int>(const std::string&)>& stats_speed);

// Runs a program for a host fact: a program that cannot be started counts as
// exit status 1 with no output (logged at debug level).
veltra::RunResult _run_fact(const veltra::Argv& argv);
// Runs a PowerShell script; its trimmed output when it exits with 0, else "".
std::string _powershell(const std::string& script);

}  // namespace ostrel
