#include "ostrel/upnp/natpmp.h"
#include "base/files.h"
#include "ostrel/netinfo.h"

#include <arpa/inet.h>
#include <natpmp.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

namespace ostrel::natpmp {

namespace {

using wire::byte_at;
using wire::get16;
using wire::get32;
using wire::ipv4_text;



// libnatpmp's socket, connected to the gateway, closed on every way out.
class Session {
 public:
  explicit Session(uint32_t gateway) {
    int rc = initnatpmp(&n_, 1, htonl(gateway));
    if (rc < 0) throw PortMapError("NAT-PMP: no se llega al router " + ipv4_text(gateway) + " (" + std::to_string(rc) + ")");
  }
  ~Session() { closenatpmp(&n_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  natpmp_t* get() { return &n_; }
  // This machine's address towards the gateway: the only host NAT-PMP maps to.
  std::string own_address() const {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::getsockname(n_.s, reinterpret_cast<sockaddr*>(&me), &len) != 0) return "";
    return ipv4_text(ntohl(me.sin_addr.s_addr));
  }

 private:
  natpmp_t n_{};
};

// Lifetime asked for a mapping without expiry (0 would delete it).
constexpr uint32_t NO_EXPIRY_LIFETIME = 86400;

}  // namespace

std::optional<Answer> parse_answer(std::string_view b) {
  if (b.size() < 8 || byte_at(b, 0) != 0 || !(byte_at(b, 1) & 0x80)) return std::nullopt;
  Answer a;
  a.opcode = byte_at(b, 1) & 0x7f;
  if (a.opcode > OP_MAP_TCP) return std::nullopt;
  a.result = get16(b, 2);
  a.epoch = get32(b, 4);
  if (a.result != 0) return a;
  if (a.opcode == OP_PUBLIC_ADDRESS) {
    if (b.size() < 12) return std::nullopt;
    a.public_ip = ipv4_text(get32(b, 8));
  } else {
    if (b.size() < 16) return std::nullopt;
    a.internal_port = get16(b, 8);
    a.external_port = get16(b, 10);
    a.lifetime = get32(b, 12);
  }
  return a;
}

std::string result_text(uint16_t result) {
  switch (result) {
    case 0: return "";
    case 1: return "NAT-PMP: el router no habla esta version de NAT-PMP (1)";
    case 2: return "NAT-PMP: el router no autoriza la asignacion (2)";
    case 3: return "NAT-PMP: el router no puede asignar ahora (fallo de red o sin IP externa) (3)";
    case 4: return "NAT-PMP: el router no tiene recursos para mas asignaciones (4)";
    case 5: return "NAT-PMP: el router no admite la operacion pedida (5)";
  }
  return "NAT-PMP: resultado desconocido " + std::to_string(result) + " del router";
}

std::optional<uint32_t> gateway_in_route_table(const std::string& table) {
  std::optional<DefaultRoute> best;
  for (const auto& r : default_routes_in_route_table(table))
    if (r.gateway != 0 && (!best || r.metric < best->metric)) best = r;
  if (!best) return std::nullopt;
  return best->gateway;
}

std::optional<uint32_t> default_gateway() {
#ifdef __linux__
  // This thread's network namespace (a thread may have entered another one
  // than the process's), which libnatpmp's own look-up does not follow.
  auto table = veltra::read_file("/proc/thread-self/net/route");
  if (!table) table = veltra::read_file("/proc/net/route");
  if (table) return gateway_in_route_table(*table);
#endif
  natpmp_t n{};
  if (initnatpmp(&n, 0, 0) < 0) return std::nullopt;
  uint32_t gateway = ntohl(n.gateway);
  closenatpmp(&n);
  if (gateway == 0) return std::nullopt;
  return gateway;
}

namespace {
std::mutex g_router_mutex;
bool g_router_replaced = false;
std::optional<uint32_t> g_router;
}  // namespace

std::optional<uint32_t> router_address() {
  {
    std::lock_guard lock(g_router_mutex);
    if (g_router_replaced) return g_router;
  }
  return default_gateway();
}

ScopedRouterAddress::ScopedRouterAddress(std::optional<uint32_t> address) {
  std::lock_guard lock(g_router_mutex);
  had_previous_ = g_router_replaced;
  previous_ = g_router;
  g_router_replaced = true;
  g_router = address;
}

ScopedRouterAddress::~ScopedRouterAddress() {
  std::lock_guard lock(g_router_mutex);
  g_router_replaced = had_previous_;
  g_router = previous_;
}

NatpmpMapper::NatpmpMapper(uint32_t gateway, RetryPlan plan) : gateway_(gateway), plan_(plan) {}

Answer NatpmpMapper::ask_mapping(const MapRequest& request, uint32_t lifetime, uint16_t public_port) {
  Session session(gateway_);
  const uint8_t op = request.protocol == "TCP" ? OP_MAP_TCP : OP_MAP_UDP;
  const int protocol = op == OP_MAP_TCP ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
  const auto internal = static_cast<uint16_t>(request.internal);
  std::optional<Answer> answer;
  auto got = udp_exchange(
      session.get()->s,
      [&] { return sendnewportmappingrequest(session.get(), protocol, internal, public_port, lifetime) >= 0; },
      [&](const std::string& datagram) {
        auto a = parse_answer(datagram);
        if (!a || a->opcode != op || (a->result == 0 && a->internal_port != internal)) return false;
        answer = a;
        return true;
      },
      plan_);
  if (!got || !answer) throw PortMapError("NAT-PMP: el router " + ipv4_text(gateway_) + " no contesta");
  return *answer;
}

int NatpmpMapper::map(const MapRequest& request) {
  {
    Session session(gateway_);
    std::string mine = session.own_address();
    if (mine != request.client)
      throw PortMapError("NAT-PMP solo abre puertos hacia este equipo (" + mine + "), no hacia " + request.client);
  }
  uint32_t lifetime = request.lease > 0 ? static_cast<uint32_t>(request.lease) : NO_EXPIRY_LIFETIME;
  Answer a = ask_mapping(request, lifetime, static_cast<uint16_t>(request.external));
  if (a.result != 0) throw PortMapError(result_text(a.result));
  if (a.external_port != request.external) {
    // Another port than the one clients were told: of no use, handed back.
    try {
      ask_mapping(request, 0, 0);
    } catch (const std::exception&) {
    }
    throw PortMapError("NAT-PMP: el router da el puerto externo " + std::to_string(a.external_port) + " en vez del " +
                       std::to_string(request.external) + " (ocupado)");
  }
  if (!external_ip_) speaks_natpmp();  // the public address, asked once
  return request.external;
}

bool NatpmpMapper::unmap(const MapRequest& request) {
  // A deletion is answered with success whether or not a mapping existed.
  ask_mapping(request, 0, 0);
  return false;
}

ReleaseOutcome NatpmpMapper::release(const MapRequest& request) {
  // NAT-PMP deletes only the asking host's own mappings.
  Answer a = ask_mapping(request, 0, 0);
  if (a.result != 0) throw PortMapError(result_text(a.result));
  return {ReleaseOutcome::Released, ""};
}

bool NatpmpMapper::speaks_natpmp() {
  Session session(gateway_);
  std::optional<Answer> answer;
  udp_exchange(
      session.get()->s, [&] { return sendpublicaddressrequest(session.get()) >= 0; },
      [&](const std::string& datagram) {
        auto a = parse_answer(datagram);
        if (!a || a->opcode != OP_PUBLIC_ADDRESS) return false;
        answer = a;
        return true;
      },
      plan_);
  if (!answer) return false;
  // A router that answers with a failure (3: it has no working uplink) speaks
  // NAT-PMP all the same: its mapping then fails with that reason in words,
  // rather than the router being reported as absent.
  if (answer->result == 0) external_ip_ = answer->public_ip;
  return true;
}

}  // namespace ostrel::natpmp
