#pragma once
// Dual stack: the VPN carries IPv6 beside IPv4 when the owner turns it on.
//
// The server gets a unique-local /64 (fd00::/8, RFC 4193) whose 40-bit global
// ID comes from SHA-256 of the server's public key: the same machine always
// has the same network, without storing it anywhere, and two servers almost
// never share one. Every address keeps the host part of its IPv4 twin
// (10.8.0.2 is fdXX:XXXX:XXXX::2), so one allocation serves both families.
//
// The server file is the record: its `Address` holds the IPv6 item exactly
// while IPv6 is on, and the peer backend gives new clients an IPv6 address
// whenever the file has one. Clients made before keep their IPv4-only files
// and get IPv6 at their next re-creation.
//
// Because the network is unique-local, clients reach the internet through
// NAT66 (masquerade) out of the LAN interface, the IPv6 twin of the IPv4 NAT:
// nothing in the user's router has to know the prefix.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/wireguard/wgconf.h"

namespace ostrel::wireguard {

// An IPv6 address with a prefix length ("fd12:3456:789a::1/64"); a bare
// address is a /128.
struct Ipv6Net {
  std::array<std::uint8_t, 16> bytes{};
  int prefix = 128;
  bool operator==(const Ipv6Net&) const = default;
};

// Nothing unless the text is an IPv6 address (no zone) with an optional /0../128.
std::optional<Ipv6Net> parse_ipv6_net(std::string_view text);
// The address alone, in the shortest standard form.
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes);
// "<network address>/<prefix>" of `net`.
std::string ipv6_network_text(const Ipv6Net& net);
// Whether `item` lies inside `net` (its prefix at least as long).
bool ipv6_inside(const Ipv6Net& net, const Ipv6Net& item);

// The server's unique-local /64 for its public key (44-character base64),
// as a network: "fdXX:XXXX:XXXX::/64". Throws KeyFormatError for a bad key.
Ipv6Net ula_network(const std::string& server_public_key);

// The address of `net` whose low 32 bits are `host` (the host part of an IPv4
// address); nothing when the network leaves fewer than 32 host bits.
std::optional<Ipv6Net> ipv6_with_host(const Ipv6Net& net, std::uint32_t host);

// The first IPv6 item of the server's `Address`, when it has one.
std::optional<Ipv6Net> server_ipv6(const WGConfig& server);

// A client's AllowedIPs with IPv6: unchanged when it names an IPv6 network
// already; "::/0" added when it sends everything (0.0.0.0/0) into the tunnel;
// otherwise (routes limited to the VPN) the server's IPv6 network added.
std::string allowed_ips_with_ipv6(const std::string& allowed, const Ipv6Net& server_net);

// What a platform appends to the server file's PostUp and PostDown for the
// IPv6 network `net6` ("fd..::/64"); empty texts append nothing.
struct Ipv6Hooks {
  std::string post_up;
  std::string post_down;
};
using Ipv6HooksFor = std::function<Ipv6Hooks(const std::string& net6)>;

// Linux: forwarding, and the NAT66 and forward rules that follow the
// interface up and down (the IPv6 twin of the IPv4 PostUp/PostDown).
Ipv6Hooks linux_ipv6_hooks(const std::string& net6);

// Brings the server configuration to the setting. On: the server's IPv6
// address is added to `Address` (unless it holds one already) and the hooks
// to an existing PostUp/PostDown. Off: the address derived from the key, the
// hooks, and every peer's AllowedIPs item inside that network go; anything
// else (an IPv6 address written by hand) stays. True when something changed.
bool aplicar_ipv6(WGConfig& server, bool on, const Ipv6HooksFor& hooks);

}  // namespace ostrel::wireguard
