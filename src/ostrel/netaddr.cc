#include "ostrel/netaddr.h"

#include <QHostAddress>
#include <cctype>

#include "base/strfmt.h"

namespace ostrel {

namespace {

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

std::optional<std::string> ipv4_network(const std::string& address, unsigned prefix) {
  unsigned value = 0;
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = address.find('.', start);
    if ((part < 3) != (end != std::string::npos)) return std::nullopt;
    if (end == std::string::npos) end = address.size();
    auto octet = parse_number(address.substr(start, end - start), 255);
    if (!octet) return std::nullopt;
    value = (value << 8) | *octet;
    start = end + 1;
  }
  unsigned mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
  value &= mask;
  return veltra::strfmt("%s.%s.%s.%s/%s", value >> 24, (value >> 16) & 255, (value >> 8) & 255, value & 255,
                        prefix);
}

std::optional<std::string> ipv6_network(const std::string& address, unsigned prefix) {
  QHostAddress a;
  if (!a.setAddress(QString::fromStdString(address)) || a.protocol() != QAbstractSocket::IPv6Protocol ||
      !a.scopeId().isEmpty())
    return std::nullopt;
  Q_IPV6ADDR bytes = a.toIPv6Address();
  for (unsigned i = 0; i < 16; ++i) {
    unsigned keep = prefix >= (i + 1) * 8 ? 8 : (prefix > i * 8 ? prefix - i * 8 : 0);
    bytes[i] &= static_cast<quint8>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  return QHostAddress(bytes).toString().toStdString() + "/" + std::to_string(prefix);
}

}  // namespace

std::optional<std::string> network_of(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string address = text.substr(0, slash);
  bool v6 = address.find(':') != std::string::npos;
  auto prefix = parse_number(text.substr(slash + 1), v6 ? 128 : 32);
  if (!prefix) return std::nullopt;
  return v6 ? ipv6_network(address, *prefix) : ipv4_network(address, *prefix);
}

bool valid_interface_name(const std::string& name, size_t max_length) {
  if (name.empty() || name.size() > max_length || name == "." || name == ".." || name[0] == '-') return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && std::string("_=+.-").find(static_cast<char>(c)) == std::string::npos) return false;
  return true;
}

}  // namespace ostrel
