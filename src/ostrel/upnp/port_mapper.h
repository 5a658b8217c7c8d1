#pragma once
// The router protocols that can map a port to this machine (UPnP IGD, PCP,
// NAT-PMP) behind one interface, and the choice among them: the preferred
// order is UPnP, PCP, NAT-PMP; "auto" asks the three at once (a router
// without UPnP must not cost the sum of their waits) and takes the first in
// that order that maps; a forced protocol never falls back to another.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

enum class MapProtocol { Auto, Upnp, Pcp, Natpmp };

// "auto", "upnp", "pcp", "natpmp" (the values of `upnp --protocol` and of the
// upnp.protocol setting); nothing for any other text.
std::optional<MapProtocol> parse_map_protocol(const std::string& text);
// The protocol as people write it: "UPnP", "PCP", "NAT-PMP" ("auto" for Auto).
std::string protocol_label(MapProtocol protocol);
// "UPnP, PCP ni NAT-PMP" for Auto, else the one protocol's label: the routers
// that were looked for, in the text of a failed search.
std::string protocols_sought(MapProtocol wanted);

// A refused or failed request of PCP or NAT-PMP; the text names the protocol.
class PortMapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One port as a mapper gets it: already checked, target address resolved.
struct MapRequest {
  int external = 0;
  std::string protocol;  // "TCP" or "UDP"
  int internal = 0;
  std::string client;    // the host the router forwards to
  std::string description;
  long long lease = 0;   // seconds; 0 asks for no expiry
};

// What releasing one port found.
struct ReleaseOutcome {
  enum Kind { None, Released, Kept } kind = None;
  std::string destination;  // Kept: the host the router names ("" when it names none)
  // Other external ports of this machine's mapping of the same service that
  // were released too (a router that gave another port than the file's).
  std::vector<int> also_released;
};

class PortMapper {
 public:
  virtual ~PortMapper() = default;
  virtual MapProtocol protocol() const = 0;
  // Maps the port with the protocol's own recoveries; throws with the failure
  // text. Returns the external port the router opened (it may give another
  // than the one asked, when that one is another host's).
  virtual int map(const MapRequest& request) = 0;
  // Removes the mapping of an inactive port; false when the router had none.
  virtual bool unmap(const MapRequest& request) = 0;
  // Removes the port's mapping only when it points to request.client.
  virtual ReleaseOutcome release(const MapRequest& request) = 0;
  // The router's public address as the protocol reported it; nothing when it did not.
  virtual std::optional<std::string> external_ip() { return std::nullopt; }
};

// How each protocol's router is looked for: a function that answers the
// protocol's mapper, or null when no router speaks it. Each may block for its
// protocol's bounded wait; they run at the same time.
using MapperFinders = std::map<MapProtocol, std::function<std::shared_ptr<PortMapper>()>>;

// The protocols to try, in order: the one forced, else UPnP, PCP, NAT-PMP.
std::vector<MapProtocol> protocols_to_try(MapProtocol wanted);

// The mappers found for `wanted`, in the order of preference: every finder of
// protocols_to_try(wanted) runs at once and all are awaited (each is bounded).
// A finder that throws counts as no router.
std::vector<std::shared_ptr<PortMapper>> find_mappers(MapProtocol wanted, const MapperFinders& finders);

// A question and answer over a connected UDP socket, as PCP and NAT-PMP
// retransmit: `send` (re)sends the request; each datagram read is handed to
// `accept`, which takes the answer to this request and ignores the rest. The
// wait before a resend starts at `first_wait` seconds and doubles; after
// `total` seconds without an accepted answer, nothing.
struct RetryPlan {
  double first_wait;
  double total;
};
std::optional<std::string> udp_exchange(int fd, const std::function<bool()>& send,
                                        const std::function<bool(const std::string&)>& accept, RetryPlan plan);

// Reading the big-endian fields of PCP and NAT-PMP messages (the caller has
// checked the length), and an IPv4 address in host order as dotted text.
namespace wire {
uint8_t byte_at(std::string_view b, size_t i);
uint16_t get16(std::string_view b, size_t i);
uint32_t get32(std::string_view b, size_t i);
std::string ipv4_text(uint32_t host_order);
}  // namespace wire

}  // namespace ostrel
