#pragma once
// Checks and arithmetic for the network values that reach command lines and
// WireGuard files: interface names and addresses with a prefix.

#include <optional>
#include <string>

namespace ostrel {

// The network that contains an address with prefix ("10.8.0.1/24" gives
// "10.8.0.0/24"; IPv6 as well), or nothing when the text is not exactly such
// an address. The result holds only digits, hex letters, '.', ':' and '/'.
std::optional<std::string> network_of(const std::string& address_with_prefix);

// Interface names that can safely become file names, unit names and arguments
// of wg, iptables or PowerShell: 1 to `max_length` characters of
// [A-Za-z0-9_=+.-] (wg-quick's own rule), not starting with '-', not "." or "..".
bool valid_interface_name(const std::string& name, size_t max_length = 15);

}  // namespace ostrel
