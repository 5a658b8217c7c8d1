#pragma once
// Port Control Protocol (RFC 6887) for IPv4 port mappings: the MAP request
// and its answer, their encoding, the result codes in words, and a mapper that
// talks to the default gateway on UDP 5351. Every mapping of this machine is
// made, renewed and deleted with one 12-byte nonce kept on disk beside the
// ports file, so that a later process (an unlink, say) can still delete it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/upnp/port_mapper.h"

namespace ostrel::pcp {

inline constexpr uint16_t SERVER_PORT = 5351;
inline constexpr uint8_t VERSION = 2;
inline constexpr uint8_t OP_ANNOUNCE = 0;
inline constexpr uint8_t OP_MAP = 1;
inline constexpr size_t HEADER_SIZE = 24;
inline constexpr size_t MAP_SIZE = 60;      // header and MAP payload
inline constexpr size_t MAX_MESSAGE = 1100;
inline constexpr const char* NONCE_FILE = "pcp_nonce";

using Nonce = std::array<uint8_t, 12>;

// A MAP request (lifetime 0 deletes the mapping).
struct MapMessage {
  uint32_t lifetime = 0;
  uint32_t client_ipv4 = 0;  // host order; sent as an IPv4-mapped IPv6 address
  Nonce nonce{};
  uint8_t protocol = 17;     // IANA number: 17 UDP, 6 TCP
  uint16_t internal_port = 0;
  uint16_t external_port = 0;  // the port asked for
};

std::string encode_map(const MapMessage& m);
// An ANNOUNCE request: a question without effect, to learn whether the gateway speaks PCP.
std::string encode_announce(uint32_t client_ipv4);

// An answer as read from the network, length-checked.
struct Answer {
  uint8_t version = 0;
  uint8_t opcode = 0;       // without the response bit
  uint8_t result = 0;
  uint32_t lifetime = 0;
  uint32_t epoch = 0;
  bool has_map = false;     // the MAP payload follows
  Nonce nonce{};
  uint8_t protocol = 0;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  std::string external_ip;  // dotted IPv4, or IPv6 text when not IPv4-mapped
};

// Nothing for bytes that are no PCP answer (too short or too long, not a
// multiple of 4, no response bit). A server of another version (a NAT-PMP
// router answers version 0) yields its version and result as they came.
std::optional<Answer> parse_answer(std::string_view bytes);
// The answer belongs to this MAP request (same nonce, protocol and internal port).
bool answers(const Answer& a, const MapMessage& request);

// "PCP NOT_AUTHORIZED (2): ..." for a result code; "" for SUCCESS.
std::string result_text(uint8_t result);

// The nonce kept in `path`, made (random) and saved when missing or unreadable.
Nonce load_or_make_nonce(const std::filesystem::path& path);

// A PCP server at `gateway` (host order IPv4), asked from `client` (this
// machine's address towards it, found when 0).
class PcpMapper : public PortMapper {
 public:
  PcpMapper(uint32_t gateway, Nonce nonce, uint16_t port = SERVER_PORT, RetryPlan plan = {1.0, 3.0});
  MapProtocol protocol() const override { return MapProtocol::Pcp; }
  int map(const MapRequest& request) override;
  bool unmap(const MapRequest& request) override;
  ReleaseOutcome release(const MapRequest& request) override;
  std::optional<std::string> external_ip() override { return external_ip_; }

  // Whether the gateway answers PCP (ANNOUNCE).
  bool speaks_pcp();

 private:
  // Sends the request and returns the answer; throws PortMapError without one.
  Answer ask(const MapMessage& m);
  MapMessage message_for(const MapRequest& request, uint32_t lifetime);

  uint32_t gateway_;
  uint16_t port_;
  Nonce nonce_;
  RetryPlan plan_;
  std::optional<std::string> external_ip_;
};

}  // namespace ostrel::pcp
