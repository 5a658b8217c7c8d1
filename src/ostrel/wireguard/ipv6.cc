/*
 * Adds IPv6 to a WireGuard server configuration or takes it out again, working only on the
 * WGConfig in memory. aplicar_ipv6 leads: it derives the server's address from its private key and
 * IPv4 host part, edits the address and peer lists, then the hooks. Nothing derived is stored, so
 * switching off recomputes the same address to recognise what switching on added. The parsing,
 * masking and text functions beneath it treat addresses as 16 bytes in network order.
 */
#include "ostrel/wireguard/ipv6.h"

#include <QHostAddress>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "ostrel/netaddr.h"
#include "ostrel/wireguard/keys.h"

namespace ostrel::wireguard {

namespace {

std::vector<std::string> split_items(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    item = veltra::trim(item);
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

std::string join_items(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

bool same_key(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The key of the first interface entry named `key` in any case (files written
// by hand may say "address"); `key` itself when there is none.
std::string interface_key(const WGConfig& config, const std::string& key) {
  // Returns the file's own spelling, so that the later find and set use the key as it is written
  // there.
  for (const auto& [k, v] : config.interface)
    if (same_key(k, key)) return k;
  return key;
}

// The server's IPv4 host part (its address without the network bits).
std::optional<std::uint32_t> server_ipv4_host(const WGConfig& server) {
  for (const auto& item : split_items(server.get("Address").value_or(""))) {
    if (item.find(':') != std::string::npos) continue;
    auto net = parse_ipv4_interface(item);
    // The first item without a colon decides; if it does not parse, later ones are not tried.
    if (!net) return std::nullopt;
    std::uint32_t mask = net->prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - net->prefix);
    return net->address & ~mask;
  }
  return std::nullopt;
}

// Appends or removes "; <suffix>" on the hook `key` when the file has it.
bool edit_hook(WGConfig& server, const std::string& name, const std::string& suffix, bool on) {
  if (suffix.empty()) return false;
  std::string key = interface_key(server, name);
  const std::string* value = server.interface.find(key);
  if (!value) return false;
  std::string tail = "; " + suffix;
  // Only the exact text at the very end counts as present, so switching on twice does not append
  // it twice.
  bool has = value->size() >= tail.size() && value->compare(value->size() - tail.size(), tail.size(), tail) == 0;
  if (on == has) return false;
  std::string changed = on ? *value + tail : value->substr(0, value->size() - tail.size());
  server.interface.set(key, changed);
  return true;
}

}  // namespace

std::optional<Ipv6Net> parse_ipv6_net(std::string_view text) {
  std::string s(veltra::trim(std::string(text)));
  Ipv6Net net;
  size_t slash = s.find('/');
  if (slash != std::string::npos) {
    std::string len = s.substr(slash + 1);
    // At most three digits and no sign keep stoi from throwing; "129" passes here and is refused
    // by the range check below.
    if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), ::isdigit)) return std::nullopt;
    net.prefix = std::stoi(len);
    if (net.prefix > 128) return std::nullopt;
    s = s.substr(0, slash);
  }
  if (s.find(':') == std::string::npos) return std::nullopt;
  QHostAddress a;
  // A scope such as "%eth0" is refused because the 16 bytes could not carry it.
  if (!a.setAddress(QString::fromStdString(s)) || a.protocol() != QAbstractSocket::IPv6Protocol ||
      !a.scopeId().isEmpty())
    return std::nullopt;
  Q_IPV6ADDR raw = a.toIPv6Address();
  std::copy(std::begin(raw.c), std::end(raw.c), net.bytes.begin());
  return net;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  Q_IPV6ADDR raw;
  std::copy(bytes.begin(), bytes.end(), std::begin(raw.c));
  return QHostAddress(raw).toString().toStdString();
}

std::string ipv6_network_text(const Ipv6Net& net) {
  Ipv6Net n = net;
  for (int i = 0; i < 16; ++i) {
    // How many bits of byte i belong to the prefix. For a /60, byte 7 keeps 60 - 56 = 4 bits (mask
    // 0xF0), earlier bytes keep 8 and later ones none.
    int keep = std::clamp(net.prefix - i * 8, 0, 8);
    n.bytes[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  return ipv6_text(n.bytes) + "/" + std::to_string(net.prefix);
}

bool ipv6_inside(const Ipv6Net& net, const Ipv6Net& item) {
  // A shorter prefix spans more than `net`, so ::/0 is never inside a /64.
  if (item.prefix < net.prefix) return false;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(net.prefix - i * 8, 0, 8);
    std::uint8_t mask = static_cast<std::uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    if ((net.bytes[i] & mask) != (item.bytes[i] & mask)) return false;
  }
  return true;
}

Ipv6Net ula_network(const std::string& server_public_key) {
  // The hash runs over the decoded key bytes, not the base64 text.
  std::string raw = decode_key(veltra::trim(server_public_key));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(raw.data(), raw.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 5)
    throw std::runtime_error("no se pudo calcular SHA-256");
  Ipv6Net net;
  net.bytes[0] = 0xfd;
  std::copy(digest, digest + 5, net.bytes.begin() + 1);  // 40-bit global ID; subnet 0
  net.prefix = 64;
  return net;
}

std::optional<Ipv6Net> ipv6_with_host(const Ipv6Net& net, std::uint32_t host) {
  // Beyond /96 the 32 host bits would overwrite part of the network.
  if (net.prefix > 96) return std::nullopt;
  Ipv6Net a;
  std::string network = ipv6_network_text(net);
  // The round trip through text clears the host bits, so the OR below starts from zeros. It cannot
  // come back empty, as the text was just formatted from a valid address.
  a = *parse_ipv6_net(network);
  // The highest byte goes first: host 2 sets only byte 15, giving "::2".
  for (int i = 0; i < 4; ++i) a.bytes[12 + i] |= static_cast<std::uint8_t>(host >> (24 - 8 * i));
  a.prefix = net.prefix;
  return a;
}

std::optional<Ipv6Net> server_ipv6(const WGConfig& server) {
  for (const auto& item : split_items(server.get("Address").value_or("")))
    if (item.find(':') != std::string::npos)
      if (auto net = parse_ipv6_net(item)) return net;
  return std::nullopt;
}

std::string allowed_ips_with_ipv6(const std::string& allowed, const Ipv6Net& server_net) {
  auto items = split_items(allowed);
  // The original text is returned as it stands, spacing included, not rejoined.
  if (std::any_of(items.begin(), items.end(), [](const auto& i) { return i.find(':') != std::string::npos; }))
    return allowed;
  bool everything = std::any_of(items.begin(), items.end(), [](const auto& i) {
    auto net = parse_ipv4_interface(i);
    return net && net->prefix == 0;
  });
  return join_items(items) + ", " + (everything ? std::string("::/0") : ipv6_network_text(server_net));
}

Ipv6Hooks linux_ipv6_hooks(const std::string& net6) {
  // wg-quick stops at the first hook command that fails and takes the
  // interface down: IPv6 that cannot be set up (no ip6tables, IPv6 off in the
  // kernel) must not cost the clients their IPv4. `veltra doctor` says what
  // is missing.
  std::string nat = "POSTROUTING -s " + net6 + " ! -d " + net6 + " -j MASQUERADE";
  // `! -d` leaves traffic between VPN clients unmasqueraded. wg-quick replaces %i with the
  // interface name. The down text mirrors each ip6tables rule but leaves forwarding on.
  return {"sysctl -q -w net.ipv6.conf.all.forwarding=1 || true; ip6tables -t nat -A " + nat +
              " || true; ip6tables -A FORWARD -i %i -j ACCEPT || true; ip6tables -A FORWARD -o %i -j ACCEPT || true",
          "ip6tables -t nat -D " + nat +
              " || true; ip6tables -D FORWARD -i %i -j ACCEPT || true; ip6tables -D FORWARD -o %i -j ACCEPT || true"};
}

bool aplicar_ipv6(WGConfig& server, bool on, const Ipv6HooksFor& hooks) {
  auto private_key = server.get("PrivateKey");
  auto host = server_ipv4_host(server);
  if (!private_key || !host) return false;  // not a server file this system can extend
  Ipv6Net ours = *ipv6_with_host(ula_network(public_from_private(veltra::trim(*private_key))), *host);
  std::string address_key = interface_key(server, "Address");
  auto items = split_items(server.get("Address").value_or(""));
  bool changed = false;

  // Read before any removal, so the hook step below still knows which network was in use.
  std::optional<Ipv6Net> present = server_ipv6(server);
  if (on) {
    // An address already there, even one written by hand, is kept, and the hooks are then made for
    // its network.
    if (!present) {
      items.push_back(ipv6_text(ours.bytes) + "/" + std::to_string(ours.prefix));
      server.interface.set(address_key, join_items(items));
      present = ours;
      changed = true;
    }
  } else {
    auto kept = items;
    // Compares parsed values, so another spelling of the derived address also matches. IPv4 items
    // parse to nothing and stay.
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const auto& i) { return parse_ipv6_net(i) == ours; }),
               kept.end());
    if (kept.size() != items.size()) {
      server.interface.set(address_key, join_items(kept));
      changed = true;
    }
    for (auto& peer : server.peers) {
      auto allowed = split_items(peer.get("AllowedIPs").value_or(""));
      auto left = allowed;
      left.erase(std::remove_if(left.begin(), left.end(),
                                [&](const auto& i) {
                                  auto a = parse_ipv6_net(i);
                                  return a && ipv6_inside(Ipv6Net{ours.bytes, 64}, *a);
                                }),
                 left.end());
      if (left.size() == allowed.size()) continue;
      for (const auto& [k, v] : peer.fields.entries())
        if (same_key(k, "AllowedIPs")) {
          peer.fields.set(k, join_items(left));
          // Leaves the loop right after the write, so it does not walk on over entries that were
          // just changed.
          break;
        }
      changed = true;
    }
  }
  if (hooks) {
    // Off also takes the hooks of the derived network when the address was
    // already gone (removed by hand).
    std::vector<Ipv6Net> nets;
    if (present) nets.push_back(*present);
    // With a handwritten address from another network both networks are listed, and the hooks of
    // each are removed.
    if (!on && (!present || ipv6_network_text(*present) != ipv6_network_text(ours))) nets.push_back(ours);
    for (const auto& net : nets) {
      Ipv6Hooks h = hooks(ipv6_network_text(net));
      // The plain | always runs edit_hook, even when `changed` is already true.
      changed = edit_hook(server, "PostUp", h.post_up, on) | changed;
      changed = edit_hook(server, "PostDown", h.post_down, on) | changed;
    }
  }
  return changed;
}

}  // namespace ostrel::wireguard
