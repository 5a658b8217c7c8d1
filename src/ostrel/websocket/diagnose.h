#pragma once
// What stands between this machine and the internet: the router's WAN address
// (over UPnP), the public address the echo services see, and this machine's
// own addresses, compared into one verdict. Never fails; blocks for up to a
// UPnP discovery plus three echo-service time-outs.

#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "ostrel/config.h"

namespace ostrel {

// {upnp_wan_ip, external_ip, classification, host_public_ip, notes}. The
// public address comes from `external_ip` when given (a cache of it), else
// from get_external_ip().
veltra::Json diagnose(const Settings& settings = Settings(),
                      const std::function<std::optional<std::string>()>& external_ip = {});

// The public address from the echo services (plain text, checked to be an address).
std::optional<std::string> get_external_ip(double timeout = 3.0, const Settings& settings = Settings());
// The router's WAN address over UPnP (the ports service's client, then the library's own way).
std::optional<std::string> get_upnp_wan_ip(double timeout = 3.0);

// The router's WAN address and the protocol that told it ("UPnP", "PCP",
// "NAT-PMP"): the address of a recent PCP or NAT-PMP port mapping, else UPnP,
// else a NAT-PMP question (those two asked at once).
struct WanReading {
  std::string address;
  std::string protocol;
};
std::optional<WanReading> read_wan_ip(const Settings& settings = Settings(), double timeout = 3.0);
// Private-use, carrier-grade NAT or any other range the IANA special-purpose
// registry marks as not globally reachable; false for IPv6. Throws
// std::invalid_argument for a text that is not an address.
bool is_private_or_cgn(const std::string& address);
// The address is one of this machine's own.
bool host_public_ip(const std::optional<std::string>& external_ip, const Settings& settings = Settings());

}  // namespace ostrel
