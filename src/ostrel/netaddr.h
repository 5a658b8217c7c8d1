#pragma once
// Checks and arithmetic for the network values that reach command lines and
// WireGuard files: interface names and addresses with a prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// A dotted IPv4 address ("10.8.0.1") as a number; nothing unless the text is
// exactly four decimal octets (no leading zeros, which some readers take as octal).
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// The dotted text of an IPv4 address.
std::string ipv4_text(std::uint32_t address);

// An IPv4 address with its network's prefix length, as WireGuard's `Address`
// and ip(8) write it.
struct Ipv4Interface {
  std::uint32_t address = 0;
  int prefix = 32;
};

// "a.b.c.d" (prefix 32), "a.b.c.d/len" or "a.b.c.d/m.m.m.m" with a netmask
// (255.255.255.0) or a host mask (0.0.0.255), read as the equivalent prefix
// length; nothing for anything else.
std::optional<Ipv4Interface> parse_ipv4_interface(std::string_view text);

// The network that contains an address with prefix ("10.8.0.1/24" and
// "10.8.0.1/255.255.255.0" give "10.8.0.0/24"; IPv6 as well), or nothing when
// the text is not exactly such an address. The result holds only digits, hex
// letters, '.', ':' and '/'.
std::optional<std::string> network_of(const std::string& address_with_prefix);

// Interface names that can safely become file names, unit names and arguments
// of wg, iptables or PowerShell: 1 to `max_length` characters of
// [A-Za-z0-9_=+.-] (wg-quick's own rule), not starting with '-', not "." or "..".
bool valid_interface_name(const std::string& name, size_t max_length = 15);

}  // namespace ostrel
