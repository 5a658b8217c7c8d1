#pragma once
// The machine's own firewall: which one manages it (ufw, firewalld, the
// Windows firewall), whether the WireGuard port passes, and one inbound rule
// under a fixed name to let it pass. Never switches a firewall on or off and
// never adds a rule twice. Results are codes so each front end can word them.

#include <map>
#include <optional>
#include <string>

namespace ostrel::firewall {

inline constexpr const char* RULE_NAME = "Veltra WireGuard";
inline constexpr const char* OPEN = "open";
inline constexpr const char* CLOSED = "closed";
inline constexpr const char* NO_FIREWALL = "no_firewall";

struct Result {
  bool changed = false;
  // "none", "already", "inactive", "opened" or "failed".
  std::string code;
  // port and proto always; backend for "opened", error for "failed".
  std::map<std::string, std::string> params;
};

// "windows", "ufw", "firewalld" or nothing.
std::optional<std::string> backend();
// "open", "closed" or "no_firewall".
std::string check(int port, const std::string& proto = "udp");
Result allow(int port, const std::string& proto = "udp");
// The Spanish sentence for a result.
std::string describe(const Result& result);

// "Veltra WireGuard (UDP 51820)"
std::string windows_rule_name(int port, const std::string& proto);

}  // namespace ostrel::firewall
