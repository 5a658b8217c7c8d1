#pragma once
// NAT Port Mapping Protocol (RFC 6886) on libnatpmp: the library finds the
// default gateway and sends the requests; answers are read and checked here
// (libnatpmp's own reader neither checks their length nor matches them to the
// request).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/upnp/port_mapper.h"

namespace ostrel::natpmp {

inline constexpr uint8_t OP_PUBLIC_ADDRESS = 0;
inline constexpr uint8_t OP_MAP_UDP = 1;
inline constexpr uint8_t OP_MAP_TCP = 2;

struct Answer {
  uint8_t opcode = 0;  // without the response bit (128)
  uint16_t result = 0;
  uint32_t epoch = 0;
  std::string public_ip;  // public address answer
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  uint32_t lifetime = 0;
};

// Nothing for bytes that are no NAT-PMP answer: another version, no response
// bit, an unknown opcode, or shorter than its opcode's layout (an error answer
// needs only the 8-byte head).
std::optional<Answer> parse_answer(std::string_view bytes);

// "NAT-PMP: ..." for a result code; "" for success.
std::string result_text(uint16_t result);

// The default gateway (host order IPv4) of this thread's network namespace;
// nothing without one.
std::optional<uint32_t> default_gateway();
// The gateway of the default route with the lowest metric in the text of
// /proc/net/route; nothing when there is none.
std::optional<uint32_t> gateway_in_route_table(const std::string& table);

// The router PCP and NAT-PMP are asked: default_gateway() unless replaced.
std::optional<uint32_t> router_address();

// Replaces router_address() while it lives (tests: a router of their own, or
// none at all so that nothing is sent to the machine's real gateway).
class ScopedRouterAddress {
 public:
  explicit ScopedRouterAddress(std::optional<uint32_t> address);
  ~ScopedRouterAddress();
  ScopedRouterAddress(const ScopedRouterAddress&) = delete;
  ScopedRouterAddress& operator=(const ScopedRouterAddress&) = delete;

 private:
  bool had_previous_;
  std::optional<uint32_t> previous_;
};

class NatpmpMapper : public PortMapper {
 public:
  explicit NatpmpMapper(uint32_t gateway, RetryPlan plan = {0.25, 3.0});
  MapProtocol protocol() const override { return MapProtocol::Natpmp; }
  int map(const MapRequest& request) override;
  bool unmap(const MapRequest& request) override;
  ReleaseOutcome release(const MapRequest& request) override;
  std::optional<std::string> external_ip() override { return external_ip_; }

  // Asks the gateway for its public address: whether it speaks NAT-PMP.
  bool speaks_natpmp();

 private:
  // One request: `lifetime` 0 deletes. Throws PortMapError without an answer.
  Answer ask_mapping(const MapRequest& request, uint32_t lifetime, uint16_t public_port);

  uint32_t gateway_;
  RetryPlan plan_;
  std::optional<std::string> external_ip_;
};

}  // namespace ostrel::natpmp
