/*
 * Parses address text strictly and reduces an address with a prefix to its network. IPv4 is
 * handled as a 32-bit number with the first octet in the top byte, so masking is plain bit
 * arithmetic; IPv6 goes through QHostAddress and is masked byte by byte. A parser gives nothing as
 * soon as a piece does not fit, and its callers pass that on.
 */
#include "ostrel/netaddr.h"

#include <QHostAddress>
#include <cctype>

#include "base/strfmt.h"

namespace ostrel {

namespace {

// The limit of three characters keeps v at 999 or less, so it cannot overflow before the range
// check. Leading zeros pass here ("024" is 24); parse_ipv4 refuses them itself.
std::optional<unsigned> parse_number(const std::string& s, unsigned max) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<std::string> ipv6_network(const std::string& address, unsigned prefix) {
  QHostAddress a;
  if (!a.setAddress(QString::fromStdString(address)) || a.protocol() != QAbstractSocket::IPv6Protocol ||
      !a.scopeId().isEmpty())
    return std::nullopt;
  Q_IPV6ADDR bytes = a.toIPv6Address();
  for (unsigned i = 0; i < 16; ++i) {
    // The leading bits that byte i keeps. With prefix 20, bytes 0 and 1 keep 8, byte 2 keeps 20 -
    // 16 = 4 (mask 0xF0) and the rest keep 0.
    unsigned keep = prefix >= (i + 1) * 8 ? 8 : (prefix > i * 8 ? prefix - i * 8 : 0);
    bytes[i] &= static_cast<quint8>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  return QHostAddress(bytes).toString().toStdString() + "/" + std::to_string(prefix);
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = text.find('.', start);
    // A dot must follow each of the first three parts and none the fourth, which refuses both
    // "10.8.0" and "10.8.0.1.5".
    if ((part < 3) != (end != std::string_view::npos)) return std::nullopt;
    if (end == std::string_view::npos) end = text.size();
    std::string octet_text(text.substr(start, end - start));
    auto octet = parse_number(octet_text, 255);
    if (!octet || (octet_text.size() > 1 && octet_text[0] == '0')) return std::nullopt;
    value = (value << 8) | *octet;
    start = end + 1;
  }
  return value;
}

std::string ipv4_text(std::uint32_t v) {
  return veltra::strfmt("%s.%s.%s.%s", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

std::optional<Ipv4Interface> parse_ipv4_interface(std::string_view text) {
  size_t slash = text.find('/');
  auto address = parse_ipv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  if (slash == std::string_view::npos) return Ipv4Interface{*address, 32};
  std::string_view rest = text.substr(slash + 1);
  if (rest.find('.') == std::string_view::npos) {
    auto prefix = parse_number(std::string(rest), 32);
    if (!prefix) return std::nullopt;
    return Ipv4Interface{*address, static_cast<int>(*prefix)};
  }
  auto mask = parse_ipv4(rest);
  if (!mask) return std::nullopt;
  // A netmask is ones then zeros; a host mask the reverse.
  auto ones_then_zeros = [](std::uint32_t m) { return (~m & (~m + 1)) == 0; };
  int ones = 0;
  for (std::uint32_t m = *mask; m; m &= m - 1) ++ones;
  if (ones_then_zeros(*mask)) return Ipv4Interface{*address, ones};
  if (ones_then_zeros(~*mask)) return Ipv4Interface{*address, 32 - ones};
  return std::nullopt;
}

std::optional<std::string> network_of(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string address = text.substr(0, slash);
  if (address.find(':') != std::string::npos) {
    auto prefix = parse_number(text.substr(slash + 1), 128);
    if (!prefix) return std::nullopt;
    return ipv6_network(address, *prefix);
  }
  auto itf = parse_ipv4_interface(text);
  if (!itf) return std::nullopt;
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24 the
  // shift is 8 and the mask 0xFFFFFF00.
  std::uint32_t mask = itf->prefix == 0 ? 0 : ~0u << (32 - itf->prefix);
  return ipv4_text(itf->address & mask) + "/" + std::to_string(itf->prefix);
}

bool valid_interface_name(const std::string& name, size_t max_length) {
  if (name.empty() || name.size() > max_length || name == "." || name == ".." || name[0] == '-') return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && std::string("_=+.-").find(static_cast<char>(c)) == std::string::npos) return false;
  return true;
}

}  // namespace ostrel
