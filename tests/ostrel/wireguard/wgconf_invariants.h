#pragma once
// What must hold for any input of parse(), checked by the libFuzzer target and
// by its corpus replay: parse never throws, dump/parse is a fixed point, and
// strip_for_wg keeps only keys that `wg setconf` accepts.
#include <filesystem>
#include <string>
#include <vector>
#include <string_view>

#include "ostrel/wireguard/wgconf.h"

namespace ostrel::wireguard {

inline std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Empty when every invariant holds, else what broke.
inline std::string wgconf_invariant_violation(std::string_view input) {
  WGConfig c = parse(input);
  std::string text = dump(c);
  if (text.empty() || text.back() != '\n') return "dump does not end with LF";
  if (parse(text) != c) return "parse(dump(parse(x))) differs from parse(x)";
  if (dump(parse(text)) != text) return "dump is not stable";
  WGConfig stripped = parse(strip_for_wg(c));
  if (stripped.peers.size() != c.peers.size()) return "strip_for_wg lost or added a peer";
  for (const auto& [key, value] : stripped.interface) {
    auto k = lower_ascii(key);
    if (k != "privatekey" && k != "listenport" && k != "fwmark") return "strip_for_wg kept interface key " + key;
  }
  for (const auto& peer : stripped.peers) {
    if (peer.name) return "strip_for_wg wrote a name";
    for (const auto& [key, value] : peer.fields) {
      auto k = lower_ascii(key);
      if (k != "publickey" && k != "presharedkey" && k != "allowedips" && k != "endpoint" &&
          k != "persistentkeepalive")
        return "strip_for_wg kept peer key " + key;
    }
  }
  return {};
}

// The invariants as a fuzz bed (the parser needs no files).
struct WgConfFuzzBed {
  explicit WgConfFuzzBed(const std::filesystem::path&) {}
  static constexpr int MUTATIONS = 100000;
  static std::vector<std::string> tokens() {
    return {"[Peer]", "[Interface]", "### begin ", "### end ", "# Name: ", "#name=", "=", "\r", "\n", "\r\n", "[[",
            "]]", " ", "\t", ";", "#", std::string(1, '\0')};
  }
  std::string violation(const std::string& input) const { return wgconf_invariant_violation(input); }
};

}  // namespace ostrel::wireguard
