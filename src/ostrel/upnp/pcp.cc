/*
 * Speaks PCP version 2 to a router over UDP to open, renew and delete port mappings. Each
 * operation turns a MapRequest into a MapMessage, encodes it to bytes, sends it from a freshly
 * connected Socket through udp_exchange, and parses and matches the datagrams that come back. The
 * mapper holds one nonce for its lifetime, and a renewal or deletion must carry the nonce that
 * made the mapping, so it is loaded from disk or created before the mapper is built. Failures
 * surface as PortMapError with the result code put into words.
 */
#include "ostrel/upnp/pcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/files.h"
#include "base/log.h"

VELTRA_LOGGER(lc_pcp, "upnp")

namespace ostrel::pcp {

namespace {

using wire::byte_at;
using wire::get16;
using wire::get32;
using wire::ipv4_text;

// High byte first, the network order PCP uses: 5351 (0x14e7) is appended as 14 e7, whatever the
// host's byte order.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}

// An IPv4 address as the IPv4-mapped IPv6 address PCP carries (::ffff:a.b.c.d).
void put_mapped(std::string& out, uint32_t ipv4) {
  // Ten zero bytes, two 0xff bytes and the four address bytes fill the 16-byte field; a different
  // total would shift every field behind it.
  out.append(10, '\0');
  out.append(2, '\xff');
  put32(out, ipv4);
}


// Reads 16 bytes from offset i without a length check, so the caller must have made sure that i +
// 16 bytes exist; parse_answer does so by requiring MAP_SIZE before it passes 44.
std::string address_text(std::string_view b, size_t i) {
  static const uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {0};
  if (std::memcmp(b.data() + i, MAPPED, sizeof MAPPED) == 0) {
    // The last four bytes are already in network order, which is what in_addr holds, so they are
    // copied without a swap.
    in_addr a{};
    std::memcpy(&a, b.data() + i + 12, 4);
    ::inet_ntop(AF_INET, &a, text, sizeof text);
  } else {
    in6_addr a{};
    std::memcpy(&a, b.data() + i, 16);
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}


// A UDP socket connected to the PCP server; its own address is the client's.
class Socket {
 public:
  // Connecting a UDP socket sends nothing: it makes the kernel choose the route and the local
  // address, which getsockname then reads, and limits what is received to datagrams from that
  // peer. Gateway and port come in host order.
  Socket(uint32_t gateway, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw PortMapError(std::string("PCP: no se pudo abrir un socket: ") + std::strerror(errno));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(gateway);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len) != 0) {
      // errno is saved first because close may overwrite it. The descriptor is closed by hand
      // since the destructor does not run when a constructor throws.
      int err = errno;
      ::close(fd_);
      throw PortMapError("PCP: no se llega al router " + ipv4_text(gateway) + ": " + std::strerror(err));
    }
    client_ = ntohl(me.sin_addr.s_addr);
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  uint32_t client() const { return client_; }

 private:
  int fd_ = -1;
  uint32_t client_ = 0;
};

bool send_all(int fd, const std::string& bytes) { return ::send(fd, bytes.data(), bytes.size(), 0) >= 0; }

uint8_t iana_protocol(const std::string& protocol) { return protocol == "TCP" ? 6 : 17; }

// What a mapping without expiry asks of PCP, where lifetime 0 would delete it;
// the router caps it to its own maximum.
constexpr uint32_t NO_EXPIRY_LIFETIME = 86400;

}  // namespace

// Builds the 60 bytes in wire order: version, opcode and reserved bytes at 0, lifetime at 4,
// client address at 8, nonce at 24, protocol at 36, ports at 40 and 42, suggested external address
// at 44. parse_answer reads the payload back at the same offsets, so the two must change together.
std::string encode_map(const MapMessage& m) {
  std::string out;
  out.reserve(MAP_SIZE);
  out += static_cast<char>(VERSION);
  out += static_cast<char>(OP_MAP);  // request: response bit clear
  out.append(2, '\0');
  put32(out, m.lifetime);
  put_mapped(out, m.client_ipv4);
  out.append(reinterpret_cast<const char*>(m.nonce.data()), m.nonce.size());
  out += static_cast<char>(m.protocol);
  out.append(3, '\0');
  put16(out, m.internal_port);
  put16(out, m.external_port);
  put_mapped(out, 0);  // no preference for the external address (IPv4)
  return out;
}

std::string encode_announce(uint32_t client_ipv4) {
  std::string out;
  out += static_cast<char>(VERSION);
  out += static_cast<char>(OP_ANNOUNCE);
  out.append(2, '\0');
  // ANNOUNCE has no lifetime and no payload, so the message ends after the 24-byte header.
  put32(out, 0);
  put_mapped(out, client_ipv4);
  return out;
}

std::optional<Answer> parse_answer(std::string_view b) {
  // Four bytes are enough to tell the version apart; the length rules of PCP itself are applied
  // only once the version is known to match.
  if (b.size() < 4) return std::nullopt;
  Answer a;
  a.version = byte_at(b, 0);
  if (a.version != VERSION) {
    // Another protocol's layout (NAT-PMP: version 0, 16-bit result): only
    // "this server does not speak PCP version 2" is read from it.
    a.opcode = byte_at(b, 1) & 0x7f;
    a.result = 1;  // UNSUPP_VERSION
    return a;
  }
  if (b.size() < HEADER_SIZE || b.size() > MAX_MESSAGE || b.size() % 4 != 0) return std::nullopt;
  if (!(byte_at(b, 1) & 0x80)) return std::nullopt;  // a request, not an answer
  a.opcode = byte_at(b, 1) & 0x7f;
  a.result = byte_at(b, 3);
  a.lifetime = get32(b, 4);
  a.epoch = get32(b, 8);
  // The payload is read from a failed answer too when it is there, since answers() needs the nonce
  // to match a refusal to its request. A shorter failure is returned with has_map false, which
  // answers() does not accept for a MAP request.
  if (a.opcode == OP_MAP && b.size() >= MAP_SIZE) {
    a.has_map = true;
    std::memcpy(a.nonce.data(), b.data() + HEADER_SIZE, a.nonce.size());
    a.protocol = byte_at(b, 36);
    a.internal_port = get16(b, 40);
    a.external_port = get16(b, 42);
    a.external_ip = address_text(b, 44);
  } else if (a.opcode == OP_MAP && a.result == 0) {
    return std::nullopt;  // a successful MAP answer without its payload
  }
  return a;
}

// The external port is left out of the comparison because the router may grant another one;
// PcpMapper::map checks it afterwards.
bool answers(const Answer& a, const MapMessage& request) {
  if (a.version != VERSION) return true;  // the server's "not this version" answers any request
  return a.opcode == OP_MAP && a.has_map && a.nonce == request.nonce && a.protocol == request.protocol &&
         a.internal_port == request.internal_port;
}

std::string result_text(uint8_t result) {
  struct Known {
    const char* name;
    const char* meaning;
  };
  // Indexed by result code, so the order of the entries is the protocol's numbering: entry 2 is
  // NOT_AUTHORIZED and the last, 13, is EXCESSIVE_REMOTE_PEERS. An entry put in the middle would
  // misname all that follow.
  static const Known KNOWN[] = {
      {"SUCCESS", ""},
      {"UNSUPP_VERSION", "el router no habla la version 2 de PCP"},
      {"NOT_AUTHORIZED", "el router no autoriza esta asignacion"},
      {"MALFORMED_REQUEST", "el router dice que la peticion esta mal formada"},
      {"UNSUPP_OPCODE", "el router no admite la operacion pedida"},
      {"UNSUPP_OPTION", "el router no admite una opcion obligatoria de la peticion"},
      {"MALFORMED_OPTION", "el router dice que una opcion de la peticion esta mal formada"},
      {"NETWORK_FAILURE", "el router no puede asignar ahora (fallo de red o sin IP externa); se reintenta"},
      {"NO_RESOURCES", "el router no tiene recursos para mas asignaciones; se reintenta"},
      {"UNSUPP_PROTOCOL", "el router no asigna puertos de ese protocolo"},
      {"USER_EX_QUOTA", "este equipo ha agotado su cupo de asignaciones en el router"},
      {"CANNOT_PROVIDE_EXTERNAL", "el router no puede dar el puerto o la IP externa pedidos"},
      {"ADDRESS_MISMATCH",
       "la direccion de este equipo no coincide con la que ve el router (hay otro NAT entre los dos)"},
      {"EXCESSIVE_REMOTE_PEERS", "el router no admite tantos equipos remotos"},
  };
  if (result == 0) return "";
  if (result < sizeof KNOWN / sizeof KNOWN[0])
    return std::string("PCP ") + KNOWN[result].name + " (" + std::to_string(result) + "): " + KNOWN[result].meaning;
  return "PCP: resultado desconocido " + std::to_string(result) + " del router";
}

Nonce load_or_make_nonce(const std::filesystem::path& path) {
  Nonce nonce{};
  if (auto text = veltra::read_file(path)) {
    std::string hex = veltra::trim(*text);
    // Twelve bytes make 24 hex digits; any other length counts as unreadable and leads to a new
    // nonce.
    bool ok = hex.size() == nonce.size() * 2;
    for (size_t i = 0; ok && i < nonce.size(); ++i) {
      unsigned v = 0;
      // sscanf alone would accept a leading blank or sign, as in "+f", so both characters are also
      // checked to be hex digits.
      ok = std::sscanf(hex.c_str() + 2 * i, "%2x", &v) == 1 && std::isxdigit(static_cast<unsigned char>(hex[2 * i])) &&
           std::isxdigit(static_cast<unsigned char>(hex[2 * i + 1]));
      nonce[i] = static_cast<uint8_t>(v);
    }
    if (ok) return nonce;
  }
  // Overwrites all twelve bytes, including those a half-readable file left behind. Replacing the
  // nonce means that mappings made with the old one can no longer be deleted with it.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    throw PortMapError("PCP: no hay bytes aleatorios del sistema para el nonce");
  std::string hex;
  char two[3];
  for (uint8_t v : nonce) {
    std::snprintf(two, sizeof two, "%02x", v);
    hex += two;
  }
  try {
    veltra::write_file_atomic(path, hex + "\n", veltra::WriteOptions{veltra::MODE_0600});
  } catch (const std::exception& e) {
    // Mapping still works; only a later process cannot delete what this one made.
    veltra::log_warning(lc_pcp(), "no se pudo guardar el nonce de PCP en %s: %s", path.string(), e.what());
  }
  return nonce;
}

PcpMapper::PcpMapper(uint32_t gateway, Nonce nonce, uint16_t port, RetryPlan plan)
    : gateway_(gateway), port_(port), nonce_(nonce), plan_(plan) {}

// The client address is filled in from the very socket that sends, because the router compares it
// with the packet's source address and answers ADDRESS_MISMATCH when they differ. The bytes are
// encoded once, so each send repeats the same request and nonce.
Answer PcpMapper::ask(const MapMessage& request) {
  Socket socket(gateway_, port_);
  MapMessage m = request;
  m.client_ipv4 = socket.client();
  const std::string bytes = encode_map(m);
  std::optional<Answer> answer;
  auto got = udp_exchange(
      socket.fd(), [&] { return send_all(socket.fd(), bytes); },
      [&](const std::string& datagram) {
        auto a = parse_answer(datagram);
        if (!a || !answers(*a, m)) return false;
        answer = a;
        return true;
      },
      plan_);
  if (!got || !answer) throw PortMapError("PCP: el router " + ipv4_text(gateway_) + " no contesta");
  return *answer;
}

// client_ipv4 stays 0 here and is set by ask(). Ports are narrowed to 16 bits, so the request must
// hold values from 0 to 65535.
MapMessage PcpMapper::message_for(const MapRequest& request, uint32_t lifetime) {
  MapMessage m;
  m.lifetime = lifetime;
  m.nonce = nonce_;
  m.protocol = iana_protocol(request.protocol);
  m.internal_port = static_cast<uint16_t>(request.internal);
  m.external_port = static_cast<uint16_t>(request.external);
  return m;
}

// Serves for both the first mapping and its renewal, as the nonce is the same. Without the client
// check the router would open the port towards this machine even though the request names another
// host.
int PcpMapper::map(const MapRequest& request) {
  Socket probe(gateway_, port_);
  if (ipv4_text(probe.client()) != request.client)
    throw PortMapError("PCP solo abre puertos hacia este equipo (" + ipv4_text(probe.client()) + "), no hacia " +
                       request.client);
  // A lease of 3600 is asked as it is; 0 or less becomes 86400, one day, so such a mapping lasts
  // only if map() is called again before the granted time runs out.
  uint32_t lifetime = request.lease > 0 ? static_cast<uint32_t>(request.lease) : NO_EXPIRY_LIFETIME;
  MapMessage m = message_for(request, lifetime);
  Answer a = ask(m);
  if (a.result != 0) throw PortMapError(result_text(a.result));
  if (a.external_port != request.external) {
    // The router gave another port (its right without PREFER_FAILURE): useless
    // to clients that were told this one, so it is handed back.
    try {
      // Lifetime 0 deletes the mapping just granted. A failure here is swallowed so that the
      // caller gets the error about the port, which is the one that matters.
      ask(message_for(request, 0));
    } catch (const std::exception&) {
    }
    throw PortMapError("PCP: el router da el puerto externo " + std::to_string(a.external_port) + " en vez del " +
                       std::to_string(request.external) + " (ocupado)");
  }
  // Stored only after the requested port was granted, so a failed attempt leaves the address of
  // the last success in place.
  external_ip_ = a.external_ip;
  return request.external;
}

bool PcpMapper::unmap(const MapRequest& request) {
  // The router deletes only a mapping made with this nonce, and answers
  // SUCCESS whether there was one or not: a removal cannot be told from
  // nothing to remove, so none is claimed.
  ask(message_for(request, 0));
  return false;
}

ReleaseOutcome PcpMapper::release(const MapRequest& request) {
  // Deleting by nonce touches only this machine's mapping: one of another
  // host is refused (NOT_AUTHORIZED) and stays.
  Answer a = ask(message_for(request, 0));
  // Code 2 is NOT_AUTHORIZED, reported as Kept rather than as an error; other failures throw.
  if (a.result == 2) return {ReleaseOutcome::Kept, ""};
  if (a.result != 0) throw PortMapError(result_text(a.result));
  return {ReleaseOutcome::Released, ""};
}

bool PcpMapper::speaks_pcp() {
  Socket socket(gateway_, port_);
  const std::string bytes = encode_announce(socket.client());
  std::optional<Answer> answer;
  udp_exchange(
      socket.fd(), [&] { return send_all(socket.fd(), bytes); },
      [&](const std::string& datagram) {
        auto a = parse_answer(datagram);
        // An answer of another version is accepted here so that it settles the question as a no,
        // rather than being passed over as unrelated.
        if (!a || (a->version == VERSION && a->opcode != OP_ANNOUNCE)) return false;
        answer = a;
        return true;
      },
      plan_);
  return answer && answer->version == VERSION && answer->result == 0;
}

}  // namespace ostrel::pcp
