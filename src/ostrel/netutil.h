#pragma once
// Addresses and connectivity of this machine. Nothing here fails: a fact
// that cannot be obtained is absent. The outside hosts asked (the probe
// target, the public-IP echo services) come from the settings.

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/config.h"

namespace ostrel {

// The IPv4 address of the interface this machine uses to reach the internet:
// a UDP socket "connected" to the probe host (no packet is sent); failing that
// the host name's IPv4 address; else nothing.
std::optional<std::string> get_local_ip(const Settings& settings = Settings());

// Every IPv4 address of every interface (the host name's addresses when the
// interfaces give none), plus get_local_ip().
std::set<std::string> local_addresses(const Settings& settings = Settings());

// The public address as the first answering echo service sees it: the first
// answers JSON {"ip": ...} on "/?format=json", the second plain text on
// "/ip", the third plain text on "/". Plain text is trimmed and not checked.
std::optional<std::string> get_public_ip(double timeout = 5.0, const Settings& settings = Settings());

// What the way out of this machine looks like now: the default routes (Linux:
// from /proc/net/route) and the local address toward the probe host. Reads
// no program and sends nothing; changes when the machine moves to another
// network or link.
std::string route_fingerprint(const Settings& settings = Settings());

// The public address, looked up again only when it may have changed: after
// `keep` seconds, when the route fingerprint changes, or when the last
// look-up failed (a failure is kept `retry` seconds only, so that the
// questions of one status message make one look-up). Safe to share between
// threads; callers that come during a look-up wait for its answer.
class PublicAddressCache {
 public:
  // Seconds an address found is kept.
  static constexpr double KEEP = 600;
  // Seconds a failed look-up is kept (less than one status interval).
  static constexpr double RETRY = 10;
  using Lookup = std::function<std::optional<std::string>()>;
  using Route = std::function<std::string()>;
  using Clock = std::function<double()>;  // monotonic seconds

  PublicAddressCache(Lookup lookup, Route route, double keep = KEEP, double retry = RETRY, Clock clock = {});
  // The host's own sources: get_public_ip() and route_fingerprint() of `settings`.
  explicit PublicAddressCache(const Settings& settings);
  std::optional<std::string> get();

 private:
  Lookup lookup_;
  Route route_;
  double keep_, retry_;
  Clock clock_;
  std::mutex mutex_;
  bool have_ = false;
  std::optional<std::string> address_;
  std::string route_at_lookup_;
  double looked_up_at_ = 0;
};

// A TCP connection to the probe host succeeds within the time-out.
bool there_is_connection(double timeout = 3.0, const Settings& settings = Settings());

// The host's own name resolved to IPv4 addresses (may be empty).
std::set<std::string> host_name_addresses();
// A name's IPv4 addresses in the resolver's order; throws std::runtime_error
// with the resolver's reason when there is none.
std::vector<std::string> resolve_ipv4(const std::string& name);
// The URLs to ask of the (up to three) echo services, in order: the first on
// "/" ("/?format=json" when `json_first`), the second on "/ip", the third on "/".
std::vector<std::string> echo_urls(const Settings& settings, bool json_first);

// The text is an IPv4 or IPv6 address.
bool is_ip_address(const std::string& text);

}  // namespace ostrel
