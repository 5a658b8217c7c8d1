// PCP and NAT-PMP messages (layout, length checks, result codes), the PCP
// mapper against a PCP server of the test on loopback, and the choice among
// UPnP, PCP and NAT-PMP with mappers of the test: order of preference,
// fallback, a forced protocol, the protocol kept between renewals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "ostrel/upnp/natpmp.h"
#include "ostrel/upnp/pcp.h"
#include "ostrel/upnp/upnp.h"
#include "temp_dir.h"

using namespace ostrel;
using veltra::Json;
using veltra::testing::TempDir;

namespace port_mapping_test {

// Built from numbers because a string literal would lose everything after its first zero byte when
// converted. Each int keeps its low eight bits, so 130 or 0x80 | opcode becomes the raw octet even
// where char is signed.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// A PCP answer: header (24 bytes), then, for MAP, the payload of `m` with the
// assigned port and address.
std::string pcp_answer(uint8_t opcode, uint8_t result, const pcp::MapMessage* m = nullptr, uint16_t port = 0,
                       std::string ext16 = std::string(10, '\0') + "\xff\xff" + bytes({203, 0, 113, 7})) {
  // The head is version 2, the opcode with the response bit, a reserved byte, the result, then
  // lifetime 130 and epoch 9 as big-endian 32-bit numbers. Twelve reserved zeros bring it to 24
  // bytes. The lifetime stays 130 even in the answer to a deletion.
  std::string out = bytes({2, 0x80 | opcode, 0, result, 0, 0, 0, 130, 0, 0, 0, 9});
  out.append(12, '\0');
  // The payload adds 12 + 1 + 3 + 4 + 16 = 36 bytes, so a whole MAP answer is 60 bytes long.
  // Without `m` the answer is the bare header, the form a refusal may take.
  if (m) {
    out.append(reinterpret_cast<const char*>(m->nonce.data()), 12);
    out += static_cast<char>(m->protocol);
    out.append(3, '\0');
    // Ports go high byte first: 51820 is 0xCA6C and gives 0xca, 0x6c.
    out += bytes({m->internal_port >> 8, m->internal_port & 0xff, port >> 8, port & 0xff});
    out += ext16;
  }
  return out;
}

pcp::MapMessage sample_map() {
  pcp::MapMessage m;
  m.lifetime = 130;
  m.client_ipv4 = 0x0AFB0102;  // 10.251.1.2
  // The nonce bytes run from 0xA0 to 0xAB, all different, so a copy that is shifted or reordered
  // cannot compare equal.
  for (size_t i = 0; i < m.nonce.size(); ++i) m.nonce[i] = static_cast<uint8_t>(0xA0 + i);
  m.protocol = 17;
  m.internal_port = 51820;
  m.external_port = 51820;
  return m;
}

}  // namespace port_mapping_test

using namespace port_mapping_test;

TEST(PcpMessage, MapRequestLayout) {
  pcp::MapMessage m = sample_map();
  std::string b = pcp::encode_map(m);
  ASSERT_EQ(b.size(), pcp::MAP_SIZE);
  EXPECT_EQ(b.substr(0, 8), bytes({2, 1, 0, 0, 0, 0, 0, 130}));  // version 2, MAP request, lifetime
  // The client's IPv4 as an IPv4-mapped IPv6 address.
  EXPECT_EQ(b.substr(8, 16), std::string(10, '\0') + "\xff\xff" + bytes({10, 251, 1, 2}));
  // The MAP payload starts right after the 24-byte header with the nonce. The protocol follows at
  // 36, the ports at 40 and 42, and the suggested external address at 44. LoopbackPcpServer::serve
  // reads requests at these same offsets.
  EXPECT_EQ(b.substr(24, 12), std::string(reinterpret_cast<const char*>(m.nonce.data()), 12));
  EXPECT_EQ(b.substr(36, 4), bytes({17, 0, 0, 0}));
  EXPECT_EQ(b.substr(40, 4), bytes({0xca, 0x6c, 0xca, 0x6c}));  // 51820 twice
  EXPECT_EQ(b.substr(44, 16), std::string(10, '\0') + "\xff\xff" + std::string(4, '\0'));  // any IPv4

  m.lifetime = 0;  // a deletion
  EXPECT_EQ(pcp::encode_map(m).substr(4, 4), std::string(4, '\0'));
  // ANNOUNCE has opcode 0 and no payload, so the message is the common header alone.
  std::string announce = pcp::encode_announce(m.client_ipv4);
  EXPECT_EQ(announce.size(), pcp::HEADER_SIZE);
  EXPECT_EQ(announce.substr(0, 2), bytes({2, 0}));
}

TEST(PcpMessage, AnswersAreLengthChecked) {
  const pcp::MapMessage m = sample_map();
  // The 60-byte answer from which most rows are made by cutting or extending. Adding 1044 bytes
  // gives 1104, still a multiple of four, so only the upper limit of 1100 can reject that row. The
  // options row adds eight bytes and stays aligned at 68.
  const std::string ok = pcp_answer(pcp::OP_MAP, 0, &m, 51820);
  struct Case {
    const char* name;
    std::string bytes;
    bool parsed;
  } cases[] = {
      {"a whole MAP answer", ok, true},
      {"three bytes", ok.substr(0, 3), false},
      {"a header cut short", ok.substr(0, 20), false},
      {"not a multiple of four", ok + "x", false},
      {"longer than 1100 bytes", ok + std::string(1044, '\0'), false},
      {"a request, not an answer", pcp::encode_map(m), false},
      {"a successful MAP answer without its payload", ok.substr(0, 24), false},
      {"a refusal without the payload", pcp_answer(pcp::OP_MAP, 2), true},
      {"options after the payload", ok + bytes({0x80, 0, 0, 4, 1, 2, 3, 4}), true},
      {"a NAT-PMP router's answer (version 0)", bytes({0, 0x81, 0, 1, 0, 0, 0, 5}), true},
  };
  for (const auto& c : cases) {
    auto a = pcp::parse_answer(c.bytes);
    EXPECT_EQ(a.has_value(), c.parsed) << c.name;
  }
  auto a = pcp::parse_answer(ok);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->result, 0);
  EXPECT_EQ(a->lifetime, 130u);
  EXPECT_EQ(a->epoch, 9u);
  EXPECT_EQ(a->external_port, 51820);
  EXPECT_EQ(a->external_ip, "203.0.113.7");
  EXPECT_TRUE(pcp::answers(*a, m));
  // The answer to another request (another nonce or port) is not this one's.
  pcp::MapMessage other = m;
  // One flipped bit is enough to make it another request's nonce.
  other.nonce[0] ^= 1;
  EXPECT_FALSE(pcp::answers(*a, other));
  // Starting again from `m` restores the nonce, so the port is the only difference in the next
  // check.
  other = m;
  other.internal_port = 22;
  EXPECT_FALSE(pcp::answers(*a, other));

  // Eight bytes are accepted here although a version 2 answer of 20 bytes is refused above: the
  // minimum length depends on the version byte. 0x81 is the response bit with opcode 1.
  auto v0 = pcp::parse_answer(bytes({0, 0x81, 0, 1, 0, 0, 0, 5}));
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->version, 0);
  EXPECT_EQ(v0->result, 1);  // UNSUPP_VERSION: the router speaks NAT-PMP only
  // The address is 4 + 11 + 1 = 16 bytes without the ::ffff: prefix of a mapped IPv4 address, so
  // it has to be printed as IPv6, with its run of zeros compressed.
  auto v6 = pcp::parse_answer(pcp_answer(pcp::OP_MAP, 0, &m, 51820, bytes({0x20, 1, 0x0d, 0xb8}) + std::string(11, '\0') + "\x01"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->external_ip, "2001:db8::1");
}

TEST(PcpMessage, ResultCodesInWords) {
  // Indexed by code - 1, since code 0 is success and has no text.
  const char* names[] = {"UNSUPP_VERSION",   "NOT_AUTHORIZED",  "MALFORMED_REQUEST",       "UNSUPP_OPCODE",
                         "UNSUPP_OPTION",    "MALFORMED_OPTION", "NETWORK_FAILURE",        "NO_RESOURCES",
                         "UNSUPP_PROTOCOL",  "USER_EX_QUOTA",   "CANNOT_PROVIDE_EXTERNAL", "ADDRESS_MISMATCH",
                         "EXCESSIVE_REMOTE_PEERS"};
  EXPECT_EQ(pcp::result_text(0), "");
  std::set<std::string> texts;
  for (uint8_t code = 1; code <= 13; ++code) {
    std::string text = pcp::result_text(code);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. For code 12 the prefix is "PCP ADDRESS_MISMATCH (12): ".
    EXPECT_EQ(text.rfind(std::string("PCP ") + names[code - 1] + " (" + std::to_string(code) + "): ", 0), 0u) << text;
    // Besides the name, the prefix takes 10 characters for a one-digit code and 11 for a two-digit
    // one. Requiring more than 16 leaves at least six characters of explanation.
    EXPECT_GT(text.size(), std::string(names[code - 1]).size() + 16) << "no explanation: " << text;
    texts.insert(text);
  }
  // The set drops duplicates, so 13 entries mean that no two codes share a text.
  EXPECT_EQ(texts.size(), 13u);
  EXPECT_EQ(pcp::result_text(99), "PCP: resultado desconocido 99 del router");
}

TEST(NatpmpMessage, TheGatewayIsTheDefaultRouteWithTheLowestMetric) {
  // The heading of Linux's /proc/net/route. Addresses there are hexadecimal with the bytes
  // reversed on a little-endian machine: 0101A8C0 is C0.A8.01.01, or 192.168.1.1. Flag bit 1 means
  // the route is up and bit 2 that it has a gateway, so a usable default route shows 0003.
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* what;
    std::string rows;
    std::optional<std::string> gateway;
  } cases[] = {
      {"one default route", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "192.168.1.1"},
      {"the lowest metric",
       "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {"a default route without a gateway (a tunnel) has none to ask",
       "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"a route that is down", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt},
      {"a network route", "eth0\t0001A8C0\t0101A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {"a torn line", "eth0\t00000000\t0101", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ostrel::natpmp::gateway_in_route_table(head + c.rows);
    // The numeric address is turned into text only when there is one, so a missing gateway
    // compares as an empty optional and a mismatch prints readably.
    EXPECT_EQ(got ? std::optional(ostrel::wire::ipv4_text(*got)) : std::nullopt, c.gateway) << c.what;
  }
}

TEST(NatpmpMessage, AnswersAreLengthCheckedAndCodesInWords) {
  const std::string address = bytes({0, 0x80, 0, 0, 0, 0, 1, 0, 203, 0, 113, 7});
  // Internal port 0xCA6C (51820) and external port 0xCA6D (51821) differ by one, so a parser that
  // swaps the two fields is caught below.
  const std::string mapping = bytes({0, 0x81, 0, 0, 0, 0, 1, 0, 0xca, 0x6c, 0xca, 0x6d, 0, 0, 0, 130});
  // A success must be complete: 12 bytes for the address, 16 for a mapping, and the short rows
  // lack just one byte. The unknown opcode row has the full 16 bytes, so its length cannot be the
  // reason for the refusal. Unlike pcp::parse_answer, this parser takes no other protocol's
  // version.
  struct Case {
    const char* name;
    std::string bytes;
    bool parsed;
  } cases[] = {
      {"public address", address, true},
      {"public address cut short", address.substr(0, 11), false},
      {"mapping", mapping, true},
      {"mapping cut short", mapping.substr(0, 15), false},
      {"a refusal needs only the head", bytes({0, 0x82, 0, 2, 0, 0, 0, 1}), true},
      {"seven bytes", mapping.substr(0, 7), false},
      {"version 2 (PCP)", bytes({2, 0x81, 0, 0, 0, 0, 1, 0, 0xca, 0x6c, 0xca, 0x6d, 0, 0, 0, 130}), false},
      {"a request", bytes({0, 1, 0, 0, 0xca, 0x6c, 0xca, 0x6c, 0, 0, 0, 130}), false},
      {"an unknown opcode", bytes({0, 0x83, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(natpmp::parse_answer(c.bytes).has_value(), c.parsed) << c.name;
  EXPECT_EQ(natpmp::parse_answer(address)->public_ip, "203.0.113.7");
  auto m = natpmp::parse_answer(mapping);
  EXPECT_EQ(m->opcode, natpmp::OP_MAP_UDP);
  EXPECT_EQ(m->internal_port, 51820);
  EXPECT_EQ(m->external_port, 51821);
  EXPECT_EQ(m->lifetime, 130u);

  // `says` is only a fragment of the text, which leaves the rest of the wording free. The unknown
  // code 77 must at least show its number.
  struct Code {
    uint16_t code;
    const char* says;
  } codes[] = {{1, "version"}, {2, "no autoriza"}, {3, "fallo de red"}, {4, "recursos"}, {5, "operacion"}, {77, "77"}};
  EXPECT_EQ(natpmp::result_text(0), "");
  for (const auto& c : codes) {
    std::string text = natpmp::result_text(c.code);
    EXPECT_EQ(text.rfind("NAT-PMP", 0), 0u) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

// ---- the PCP mapper against a PCP server of the test on loopback ----

namespace port_mapping_test {

// Answers each MAP request with what `reply` makes of it; keeps the requests.
class LoopbackPcpServer {
 public:
  using Reply = std::function<std::vector<std::string>(const pcp::MapMessage&)>;
  // The reader thread is started last, when the socket is bound and `port` is known. By then all
  // members exist, including the mutex and the list declared after the thread.
  explicit LoopbackPcpServer(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back. Tests
    // running side by side therefore cannot collide on a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPcpServer() {
    // Shut down wakes the reader (and makes any later read return at once);
    // the descriptor is closed only after it has ended, so that its number
    // cannot be handed to another socket the reader would then wait on.
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Returns a copy made under the lock, because the reader thread may still be adding requests.
  std::vector<pcp::MapMessage> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  uint16_t port = 0;

 private:
  void serve() {
    char buf[1200];
    for (;;) {
      sockaddr_in from{};
      // recvfrom overwrites the length with the sender's address size, so it is set again for each
      // datagram.
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The way out of the loop: the destructor's shutdown makes the read return with no data. An
      // empty datagram would end the thread too.
      if (n <= 0) return;
      std::string b(buf, static_cast<size_t>(n));
      // Anything but a plain MAP request, such as a 24-byte ANNOUNCE, is neither recorded nor
      // answered.
      if (b.size() != pcp::MAP_SIZE) continue;
      pcp::MapMessage m;
      // Each char goes through uint8_t before it is widened. Lifetime 130 is the byte 0x82, which
      // as a signed char would extend to 0xFFFFFF82 and spoil the upper bytes. The client address
      // of the request is not decoded.
      m.lifetime = static_cast<uint32_t>(static_cast<uint8_t>(b[4]) << 24 | static_cast<uint8_t>(b[5]) << 16 |
                                         static_cast<uint8_t>(b[6]) << 8 | static_cast<uint8_t>(b[7]));
      std::memcpy(m.nonce.data(), b.data() + 24, 12);
      m.protocol = static_cast<uint8_t>(b[36]);
      m.internal_port = static_cast<uint16_t>(static_cast<uint8_t>(b[40]) << 8 | static_cast<uint8_t>(b[41]));
      m.external_port = static_cast<uint16_t>(static_cast<uint8_t>(b[42]) << 8 | static_cast<uint8_t>(b[43]));
      {
        // The request is stored before the answer goes out, so a test whose mapper has had its
        // answer finds it in requests(). The lock is released before `reply_` runs.
        std::lock_guard lock(mutex_);
        requests_.push_back(m);
      }
      // One request may draw several datagrams, sent in list order, or none at all, which plays a
      // silent server.
      for (const auto& answer : reply_(m))
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  // Runs on the reader thread, so whatever it captures by reference must outlive the server.
  Reply reply_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<pcp::MapMessage> requests_;
};

MapRequest vpn_request(long long lease = 130) { return {51820, "UDP", 51820, "127.0.0.1", "Vpn server", lease}; }

}  // namespace port_mapping_test

TEST(PcpMapper, MapsRenewsAndDeletesWithOneNonce) {
  // A stray answer (another nonce) comes first and must be passed over.
  LoopbackPcpServer server([](const pcp::MapMessage& m) {
    // The stray answer carries port 1. If the mapper took it for its own, map() would see a port
    // other than 51820 and throw.
    pcp::MapMessage stray = m;
    stray.nonce[11] ^= 0xff;
    return std::vector<std::string>{pcp_answer(pcp::OP_MAP, 0, &stray, 1), pcp_answer(pcp::OP_MAP, 0, &m, m.external_port)};
  });
  TempDir dir;
  auto nonce = pcp::load_or_make_nonce(dir.path() / pcp::NONCE_FILE);
  EXPECT_EQ(pcp::load_or_make_nonce(dir.path() / pcp::NONCE_FILE), nonce) << "the nonce is kept for later processes";
  pcp::PcpMapper mapper(INADDR_LOOPBACK, nonce, server.port);
  // map() reports failure by throwing, so returning at all is the check here.
  mapper.map(vpn_request());
  mapper.map(vpn_request());  // the renewal
  EXPECT_EQ(mapper.release(vpn_request()).kind, ReleaseOutcome::Released);
  EXPECT_EQ(mapper.external_ip(), "203.0.113.7");
  auto requests = server.requests();
  // Counted after external_ip(), so three also shows that asking for the address sent no MAP
  // request of its own, and that the stray answers caused no repeats.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.nonce, nonce);
    EXPECT_EQ(r.protocol, 17);
    EXPECT_EQ(r.external_port, 51820);
  }
  EXPECT_EQ(requests[0].lifetime, 130u);
  EXPECT_EQ(requests[2].lifetime, 0u) << "lifetime 0 deletes";
  // Lease 0 (no expiry elsewhere) must not become PCP's lifetime 0, a deletion.
  mapper.map(vpn_request(0));
  EXPECT_GT(server.requests().back().lifetime, 0u);
}

TEST(PcpMapper, RefusalsAndAnotherPortBecomeClearErrors) {
  struct Case {
    const char* name;
    uint8_t result;
    // Zero also marks the rows where the router refuses; any other value turns on the check that
    // the port is given back.
    int assigned_port;  // the port the router gives on success
    const char* error;
  } cases[] = {
      {"address mismatch", 12, 0, "PCP ADDRESS_MISMATCH (12): "},
      {"not authorised", 2, 0, "PCP NOT_AUTHORIZED (2): "},
      {"another external port", 0, 40000, "PCP: el router da el puerto externo 40000 en vez del 51820"},
  };
  for (const auto& c : cases) {
    LoopbackPcpServer server([&c](const pcp::MapMessage& m) {
      // A deletion is granted whatever the row's result. The row is captured by reference, which
      // holds because the server ends with each pass of the loop.
      return std::vector<std::string>{pcp_answer(pcp::OP_MAP, m.lifetime ? c.result : 0, &m, c.assigned_port)};
    });
    pcp::PcpMapper mapper(INADDR_LOOPBACK, pcp::Nonce{}, server.port);
    // Caught by hand instead of with EXPECT_THROW, because the text of the error is what matters.
    try {
      mapper.map(vpn_request());
      ADD_FAILURE() << c.name << ": mapped";
    } catch (const PortMapError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.name << ": " << e.what();
    }
    auto requests = server.requests();
    if (c.assigned_port) {
      ASSERT_EQ(requests.size(), 2u) << c.name;
      EXPECT_EQ(requests[1].lifetime, 0u) << "the unwanted port is handed back";
    }
  }
  // Another host than this one: PCP maps only for the asking host.
  LoopbackPcpServer server([](const pcp::MapMessage& m) { return std::vector<std::string>{}; });
  pcp::PcpMapper mapper(INADDR_LOOPBACK, pcp::Nonce{}, server.port, {0.05, 0.2});
  MapRequest other = vpn_request();
  other.client = "192.0.2.50";
  EXPECT_THROW(mapper.map(other), PortMapError);
  // A server that never answers: a bounded wait, then a clear error.
  EXPECT_THROW(mapper.map(vpn_request()), PortMapError);
}

// ---- the choice of protocol ----

namespace port_mapping_test {

// The defaults describe a working router, so {P::Pcp} is present and maps, {P::Pcp, false} is not
// found, and {P::Pcp, true, true} is found but refuses every mapping.
struct RouterOfChoice {
  MapProtocol protocol;
  bool present = true;
  bool refuses = false;
};

// A mapper without a network: it writes each step to a log owned by the test, which must outlive
// it, and the tests judge the choice of protocol by the steps found or missing there.
class FakeMapper : public PortMapper {
 public:
  FakeMapper(MapProtocol p, bool refuses, std::vector<std::string>& log) : p_(p), refuses_(refuses), log_(log) {}
  MapProtocol protocol() const override { return p_; }
  int map(const MapRequest& r) override {
    // Logged before the refusal is thrown, so a refused attempt still counts as asked.
    log_.push_back(protocol_label(p_) + " map " + std::to_string(r.external));
    if (refuses_) throw PortMapError(protocol_label(p_) + " refused");
    return r.external;
  }
  bool unmap(const MapRequest& r) override {
    log_.push_back(protocol_label(p_) + " unmap " + std::to_string(r.external));
    return false;
  }
  ReleaseOutcome release(const MapRequest& r) override {
    log_.push_back(protocol_label(p_) + " release " + std::to_string(r.external));
    return {ReleaseOutcome::Released, ""};
  }
  std::optional<std::string> external_ip() override {
    // Gives the result of a UPnP run a null address and the others a fixed one, which shows whose
    // address was reported.
    if (p_ == MapProtocol::Upnp) return std::nullopt;
    return "203.0.113.7";
  }

 private:
  MapProtocol p_;
  bool refuses_;
  std::vector<std::string>& log_;
};

struct Choice {
  TempDir dir;
  std::vector<std::string> log;  // searches and requests, in order per protocol
  // Guards `log` during the searches, which may run at the same time on different threads.
  std::mutex mutex;
  std::vector<port_mapping_test::RouterOfChoice> routers;

  MapperFinders finders() {
    MapperFinders out;
    for (const RouterOfChoice& r : routers) {
      // Each finder holds its own copy of the router's description, so later changes to `routers`
      // reach only finders made afterwards. apply() makes new ones on each call, which lets a test
      // swap the routers between two runs.
      out[r.protocol] = [this, r]() -> std::shared_ptr<PortMapper> {
        {
          std::lock_guard lock(mutex);
          log.push_back(protocol_label(r.protocol) + " search");
        }
        // A null pointer is how a finder says that no such router answered.
        return r.present ? std::make_shared<FakeMapper>(r.protocol, r.refuses, log) : nullptr;
      };
    }
    return out;
  }
  fs::path ports() {
    // One active and one inactive entry, so a run both maps (51820) and unmaps (2222).
    return dir.write("UPNP_conf.yaml",
                     "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: true, NewLeaseDuration: 130}\n"
                     "- {Name: SSH, ExternalPort: 2222, Active: false}\n");
  }
  Json apply(MapProtocol wanted, std::optional<MapProtocol>* remembered = nullptr) {
    return apply_ports_via(ports(), std::string("192.168.1.20"), wanted, finders(), remembered);
  }
  // Counts whole log lines, so the text must match exactly, as in "PCP map 51820".
  size_t count(const std::string& what) { return static_cast<size_t>(std::count(log.begin(), log.end(), what)); }
};

}  // namespace port_mapping_test

TEST(MappingChoice, OrderFallbackAndForcedProtocol) {
  using P = MapProtocol;
  struct Case {
    const char* name;
    MapProtocol wanted;
    std::vector<port_mapping_test::RouterOfChoice> routers;
    Json protocol;  // the one in the result; null: no router
    // Log lines that must not occur. With Auto all three protocols are searched, so those rows can
    // only forbid a "map"; a forced protocol must not even search for the others.
    std::vector<std::string> not_asked;
  } cases[] = {
      {"all three: UPnP first", P::Auto, {{P::Upnp}, {P::Pcp}, {P::Natpmp}}, "UPnP", {"PCP map 51820", "NAT-PMP map 51820"}},
      {"no UPnP: PCP", P::Auto, {{P::Upnp, false}, {P::Pcp}, {P::Natpmp}}, "PCP", {"NAT-PMP map 51820"}},
      {"NAT-PMP only", P::Auto, {{P::Upnp, false}, {P::Pcp, false}, {P::Natpmp}}, "NAT-PMP", {}},
      {"UPnP refuses: PCP maps", P::Auto, {{P::Upnp, true, true}, {P::Pcp}, {P::Natpmp}}, "PCP", {"NAT-PMP map 51820"}},
      {"forced NAT-PMP on a router with all three", P::Natpmp, {{P::Upnp}, {P::Pcp}, {P::Natpmp}}, "NAT-PMP",
       {"UPnP search", "PCP search"}},
      {"forced PCP that refuses: no fallback", P::Pcp, {{P::Upnp}, {P::Pcp, true, true}, {P::Natpmp}}, "PCP",
       {"UPnP search", "NAT-PMP search"}},
      {"forced UPnP without a UPnP router", P::Upnp, {{P::Upnp, false}, {P::Pcp}, {P::Natpmp}}, nullptr,
       {"PCP search", "NAT-PMP search"}},
      {"no router at all", P::Auto, {{P::Upnp, false}, {P::Pcp, false}, {P::Natpmp, false}}, nullptr, {}},
  };
  for (auto& c : cases) {
    Choice choice;
    choice.routers = c.routers;
    Json r = choice.apply(c.wanted);
    EXPECT_EQ(r["protocol"], c.protocol) << c.name << ": " << r.dump();
    for (const auto& step : c.not_asked) EXPECT_EQ(choice.count(step), 0u) << c.name << ": " << step;
    if (c.protocol.is_null()) {
      EXPECT_EQ(r["router"], false) << c.name;
      // The message names the protocols in its own fixed order, which is not the order of
      // preference.
      std::string sought = c.wanted == P::Auto ? "UPnP, NAT-PMP ni PCP" : protocol_label(c.wanted);
      ASSERT_EQ(r["errors"].size(), 1u) << c.name;
      EXPECT_NE(r["errors"][0].get<std::string>().find(": no hay router con " + sought + " activado."),
                std::string::npos)
          << r["errors"][0];
    } else if (c.name == std::string("forced PCP that refuses: no fallback")) {
      // The refusing router was found, so its protocol is still named in the result, but nothing
      // is opened and the refusal is the only error.
      EXPECT_EQ(r["opened"], Json::array()) << c.name;
      EXPECT_EQ(r["errors"], Json::array({"VPN: PCP refused"}));
    } else {
      EXPECT_EQ(r["router"], true) << c.name;
      EXPECT_EQ(r["opened"], Json::array({"VPN UDP/51820"})) << c.name;
      // This also covers the row where UPnP refuses first: once a later protocol maps the port,
      // the earlier refusal is not reported. When nobody maps, as below, all the refusals are.
      EXPECT_EQ(r["errors"], Json::array()) << c.name;
      // The format of the list is the same whatever the protocol; the address is the protocol's own.
      EXPECT_EQ(r["external_ip"], c.protocol == "UPnP" ? Json(nullptr) : Json("203.0.113.7")) << c.name;
    }
  }

  // Every router refuses: the preferred one's result, with each protocol's failure.
  Choice all_refuse;
  all_refuse.routers = {{P::Upnp, true, true}, {P::Pcp, true, true}, {P::Natpmp, true, true}};
  Json r = all_refuse.apply(P::Auto);
  EXPECT_EQ(r["protocol"], "UPnP");
  EXPECT_EQ(r["errors"], Json::array({"VPN: UPnP refused", "VPN: PCP refused", "VPN: NAT-PMP refused"}));
}

TEST(MappingChoice, TheProtocolThatMappedIsKeptForRenewals) {
  using P = MapProtocol;
  Choice choice;
  choice.routers = {{P::Upnp, false}, {P::Pcp}, {P::Natpmp}};
  std::optional<MapProtocol> remembered;
  EXPECT_EQ(choice.apply(P::Auto, &remembered)["protocol"], "PCP");
  EXPECT_EQ(remembered, P::Pcp);
  choice.log.clear();
  EXPECT_EQ(choice.apply(P::Auto, &remembered)["protocol"], "PCP");
  // The whole log is compared, so a search for UPnP or NAT-PMP would fail here. The steps follow
  // the order of the entries in the file.
  EXPECT_EQ(choice.log, (std::vector<std::string>{"PCP search", "PCP map 51820", "PCP unmap 2222"}))
      << "a renewal asks only the protocol that mapped";

  // It stops mapping: all are searched again, and the next one that maps is kept.
  choice.routers = {{P::Upnp, false}, {P::Pcp, true, true}, {P::Natpmp}};
  EXPECT_EQ(choice.apply(P::Auto, &remembered)["protocol"], "NAT-PMP");
  EXPECT_EQ(remembered, P::Natpmp);
  // The log has not been cleared since before the renewal, so the single UPnP search belongs to
  // this run and the renewal made none.
  EXPECT_EQ(choice.count("UPnP search"), 1u);

  // A forced protocol other than the remembered one is not overruled by it.
  choice.log.clear();
  // PCP still refuses in this setup, so the forced run names PCP but maps nothing, and the
  // remembered NAT-PMP is cleared instead of kept.
  EXPECT_EQ(choice.apply(P::Pcp, &remembered)["protocol"], "PCP");
  EXPECT_EQ(choice.count("NAT-PMP search"), 0u);
  EXPECT_EQ(remembered, std::nullopt) << "nothing mapped";
}

TEST(MappingChoice, TheThreeAreAskedAtOnce) {
  // Each search waits until all three have begun: asked one after another
  // they would never all begin (the guard below only keeps a broken build from hanging).
  std::mutex m;
  std::condition_variable cv;
  int begun = 0;
  std::atomic<int> overlapped{0};
  std::vector<std::string> requests;
  MapperFinders finders;
  for (MapProtocol p : {MapProtocol::Upnp, MapProtocol::Pcp, MapProtocol::Natpmp}) {
    finders[p] = [&, p]() -> std::shared_ptr<PortMapper> {
      std::unique_lock lock(m);
      ++begun;
      cv.notify_all();
      // Waiting releases the lock, which lets the other searches in to raise the count. Asked one
      // after another, the first two would time out at counts 1 and 2 and only the third would see
      // 3, leaving `overlapped` at 1.
      if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return begun == 3; })) ++overlapped;
      return p == MapProtocol::Upnp ? nullptr : std::make_shared<FakeMapper>(p, false, requests);
    };
  }
  auto found = find_mappers(MapProtocol::Auto, finders);
  EXPECT_EQ(overlapped, 3);
  // The UPnP finder returned null, and a null result is left out of the list.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->protocol(), MapProtocol::Pcp) << "the order of preference holds whoever answers first";
  EXPECT_EQ(found[1]->protocol(), MapProtocol::Natpmp);
}

TEST(MappingChoice, ReleaseThroughPcpGivesBackOnlyTheMappedPorts) {
  Choice choice;
  choice.routers = {{MapProtocol::Upnp, false}, {MapProtocol::Pcp}, {MapProtocol::Natpmp}};
  Json r = release_ports_via(choice.ports(), std::string("192.168.1.20"), MapProtocol::Auto, choice.finders());
  // Compared as text, so the order of the keys is checked along with their values.
  EXPECT_EQ(r.dump(), R"({"router":true,"released":["VPN UDP/51820"],"kept":[],"errors":[]})");
  EXPECT_EQ(choice.count("PCP release 2222"), 0u) << "an inactive port was never mapped by this machine";
  // The NAT-PMP router is present too, but the release goes through PCP alone, the first protocol
  // found in order of preference.
  EXPECT_EQ(choice.count("NAT-PMP release 51820"), 0u);
}
