/*
 * Turns protocol names into values and labels, runs the router searches, and carries out the UDP
 * question and answer. find_mappers takes its order from protocols_to_try, starts a thread for
 * each finder present and collects the answers in that same order, so the front of its list is the
 * preferred router that answered. udp_exchange sends, waits and resends until the caller's accept
 * function takes a datagram or time runs out. The wire helpers read big-endian fields from message
 * bytes.
 */
#include "ostrel/upnp/port_mapper.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>

namespace ostrel {

std::optional<MapProtocol> parse_map_protocol(const std::string& text) {
  static const std::map<std::string, MapProtocol> NAMES = {
      {"auto", MapProtocol::Auto}, {"upnp", MapProtocol::Upnp}, {"pcp", MapProtocol::Pcp}, {"natpmp", MapProtocol::Natpmp}};
  auto it = NAMES.find(text);
  if (it == NAMES.end()) return std::nullopt;
  return it->second;
}

std::string protocol_label(MapProtocol protocol) {
  switch (protocol) {
    case MapProtocol::Upnp: return "UPnP";
    case MapProtocol::Pcp: return "PCP";
    case MapProtocol::Natpmp: return "NAT-PMP";
    case MapProtocol::Auto: break;
  }
  return "auto";
}

std::string protocols_sought(MapProtocol wanted) {
  return wanted == MapProtocol::Auto ? "UPnP, NAT-PMP ni PCP" : protocol_label(wanted);
}

std::vector<MapProtocol> protocols_to_try(MapProtocol wanted) {
  if (wanted != MapProtocol::Auto) return {wanted};
  return {MapProtocol::Upnp, MapProtocol::Pcp, MapProtocol::Natpmp};
}

std::vector<std::shared_ptr<PortMapper>> find_mappers(MapProtocol wanted, const MapperFinders& finders) {
  std::vector<std::future<std::shared_ptr<PortMapper>>> asked;
  for (MapProtocol p : protocols_to_try(wanted)) {
    auto it = finders.find(p);
    if (it == finders.end() || !it->second) continue;
    auto find = it->second;
    asked.push_back(std::async(std::launch::async, [find]() -> std::shared_ptr<PortMapper> {
      try {
        return find();
      } catch (const std::exception&) {
        return nullptr;
      }
    }));
  }
  std::vector<std::shared_ptr<PortMapper>> found;
  // Futures are read in the order they were started, not the order they finish, which keeps the
  // preference order; the whole wait is about that of the slowest finder.
  for (auto& answer : asked)
    if (auto mapper = answer.get()) found.push_back(std::move(mapper));
  return found;
}

// With first_wait 0.25 and total 2, requests leave at about 0, 250, 750 and 1750 ms, and the last
// wait is cut at 2000 ms. A failed send ends the exchange at once.
std::optional<std::string> udp_exchange(int fd, const std::function<bool()>& send,
                                        const std::function<bool(const std::string&)>& accept, RetryPlan plan) {
  using namespace std::chrono;
  auto now_ms = [] { return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count(); };
  const long long total = std::max(1LL, static_cast<long long>(plan.total * 1000));
  const long long end = now_ms() + total;
  // At least 1 ms: doubling 0 gives 0, and the loop would resend without waiting.
  long long wait = std::max(1LL, static_cast<long long>(plan.first_wait * 1000));
  while (now_ms() < end) {
    if (!send()) return std::nullopt;
    const long long resend = std::min(end, now_ms() + wait);
    wait *= 2;
    for (;;) {
      const long long left = resend - now_ms();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min(left, total)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      // PCP answers are at most 1100 bytes; a longer datagram is cut and then refused by its parser.
      char buf[1200];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // ICMP port unreachable on a connected socket: nobody listens on the router.
      if (n < 0 && errno == ECONNREFUSED) return std::nullopt;
      if (n < 0) continue;
      std::string datagram(buf, static_cast<size_t>(n));
      // A datagram that is not accepted causes no resend; the current wait simply goes on.
      if (accept(datagram)) return datagram;
    }
  }
  return std::nullopt;
}

namespace wire {

uint8_t byte_at(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }
uint16_t get16(std::string_view b, size_t i) { return static_cast<uint16_t>(byte_at(b, i) << 8 | byte_at(b, i + 1)); }
// The widening comes before the shift: a 16-bit value is promoted to int, and a high half of
// 0x8000 or more would overflow it.
uint32_t get32(std::string_view b, size_t i) { return static_cast<uint32_t>(get16(b, i)) << 16 | get16(b, i + 2); }

std::string ipv4_text(uint32_t host_order) {
  in_addr a{htonl(host_order)};
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace wire

}  // namespace ostrel
