#pragma once
// What must hold for any datagram that reaches the PCP or NAT-PMP client: the
// answer parsers read nothing past its end, accept only what their layout
// allows for its length, and never take it for the answer to a request it
// does not match.

#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/upnp/natpmp.h"
#include "ostrel/upnp/pcp.h"

namespace ostrel::testing {

class PmpAnswersFuzzBed {
 public:
  explicit PmpAnswersFuzzBed(std::filesystem::path) {}

  static constexpr int MUTATIONS = 4000;
  static std::vector<std::string> tokens() {
    return {std::string("\x02\x81", 2), std::string("\x02\x80", 2), std::string("\x00\x80", 2),
            std::string("\x00\x81", 2), std::string("\x00\x82", 2), std::string(12, '\0'),
            std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff", 12), std::string("\xca\x6c", 2),
            std::string(4, '\xff'), std::string(1100, '\0')};
  }

  // Empty when the invariants hold, else what went wrong.
  std::string violation(const std::string& bytes) {
    if (auto a = pcp::parse_answer(bytes)) {
      if (a->version == pcp::VERSION) {
        if (bytes.size() < pcp::HEADER_SIZE || bytes.size() > pcp::MAX_MESSAGE || bytes.size() % 4)
          return "a PCP answer of " + std::to_string(bytes.size()) + " bytes was accepted";
        if (a->has_map && bytes.size() < pcp::MAP_SIZE) return "a MAP payload was read past the end";
        if (a->has_map && a->external_ip.empty()) return "a MAP answer without a readable external address";
        if (a->opcode == pcp::OP_MAP && a->result == 0 && !a->has_map) return "a successful MAP answer without payload";
      } else if (a->result != 1) {
        return "another version's answer was not read as UNSUPP_VERSION";
      }
      pcp::MapMessage request;
      request.nonce.fill(0x5a);
      request.internal_port = 51820;
      if (a->version == pcp::VERSION && pcp::answers(*a, request) &&
          (!a->has_map || a->nonce != request.nonce || a->internal_port != 51820))
        return "an answer to another request was taken for this one";
      if (pcp::result_text(a->result).empty() != (a->result == 0)) return "a result code without words";
    }
    if (auto a = natpmp::parse_answer(bytes)) {
      if (bytes.size() < 8) return "a NAT-PMP answer shorter than its head";
      if (a->opcode > natpmp::OP_MAP_TCP) return "an unknown NAT-PMP opcode was accepted";
      if (a->result == 0 && a->opcode == natpmp::OP_PUBLIC_ADDRESS && (bytes.size() < 12 || a->public_ip.empty()))
        return "a public address read past the end";
      if (a->result == 0 && a->opcode != natpmp::OP_PUBLIC_ADDRESS && bytes.size() < 16)
        return "a mapping answer read past the end";
      if (natpmp::result_text(a->result).empty() != (a->result == 0)) return "a result code without words";
    }
    return {};
  }
};

}  // namespace ostrel::testing
