/*
 * Turns WireGuard .conf text into a WGConfig and back. parse() walks the text line by line,
 * remembering the current section, the current peer and a name announced by a marker before its
 * [Peer] line. dump() and strip_for_wg() share one writer: the first keeps every key and the name
 * markers, the second keeps only the keys listed for wg. Keys keep their spelling and order, and
 * get() ignores case. Comments other than peer names are not stored, so they are lost when a file
 * is read and written again.
 */
#include "ostrel/wireguard/wgconf.h"

#include <algorithm>

namespace ostrel::wireguard {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 text stay intact.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns a view into the caller's text, which must outlive it. All-blank input gives an empty
// view.
std::string_view trim_view(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Small cursor for the marker grammar: "###", optional space, a word.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  void skip_space() {
    while (i < s.size() && is_space(s[i])) ++i;
  }
  // Moves past the word only on a match. It compares a prefix, so a caller that needs a whole word
  // must check what follows.
  bool word_nocase(std::string_view w) {
    if (s.size() - i < w.size() || !equal_nocase(s.substr(i, w.size()), w)) return false;
    i += w.size();
    return true;
  }
  bool literal(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  std::string_view rest() const { return s.substr(i); }
};

// "### begin <name>": the name, or nothing.
std::optional<std::string> begin_marker(std::string_view line) {
  if (line.substr(0, 3) != "###") return std::nullopt;
  Cursor c{line, 3};
  c.skip_space();
  if (!c.word_nocase("begin")) return std::nullopt;
  // Requires a blank after the word, so "### beginner" is not taken for a marker.
  if (c.i >= line.size() || !is_space(line[c.i])) return std::nullopt;
  c.skip_space();
  auto name = trim_view(c.rest());
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// The name after "end" is not compared with the one that was opened.
bool end_marker(std::string_view line) {
  if (line.substr(0, 3) != "###") return false;
  Cursor c{line, 3};
  c.skip_space();
  return c.word_nocase("end");
}

// "# Name: <name>" or "#name=<name>": the name, or nothing.
std::optional<std::string> name_comment(std::string_view line) {
  Cursor c{line};
  if (!c.literal('#')) return std::nullopt;
  c.skip_space();
  if (!c.word_nocase("name")) return std::nullopt;
  c.skip_space();
  // The separator is required: "# Names: x" stops here at the "s" and stays an ordinary comment.
  if (!c.literal(':') && !c.literal('=')) return std::nullopt;
  auto name = trim_view(c.rest());
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// `allowed` is a null-terminated list of lower-case keys, and a null pointer lets every key
// through. The output keeps the key's own spelling.
void append_entries(std::string& out, const OrderedMap& map, const char* const* allowed) {
  for (const auto& [key, value] : map) {
    if (allowed) {
      std::string k = lowered(key);
      bool keep = false;
      for (const char* const* a = allowed; *a; ++a) keep = keep || k == *a;
      if (!keep) continue;
    }
    out += key;
    out += " = ";
    out += value;
    out += '\n';
  }
}

std::string write(const WGConfig& config, bool markers, const char* const* interface_keys,
                  const char* const* peer_keys) {
  std::string out;
  // Only a size estimate to save reallocations; a longer result still fits.
  out.reserve(64 + config.peers.size() * 200);
  out += "[Interface]\n";
  append_entries(out, config.interface, interface_keys);
  for (const auto& peer : config.peers) {
    // An empty name gets no markers, since begin_marker() would not accept it when reading the
    // file back.
    bool named = markers && peer.name && !peer.name->empty();
    out += '\n';
    if (named) out += "### begin " + *peer.name + "\n";
    out += "[Peer]\n";
    append_entries(out, peer.fields, peer_keys);
    if (named) out += "### end " + *peer.name + "\n";
  }
  return out;
}

}  // namespace

// Replacing a value keeps the entry's place, so a changed file keeps its order. The match is
// case-sensitive: "MTU" and "mtu" are two entries, and find_nocase() returns the earlier one.
void OrderedMap::set(const std::string& key, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(key, std::move(value));
}

// The pointer leads into the map, so do not keep it across set() or erase().
const std::string* OrderedMap::find(const std::string& key) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

const std::string* OrderedMap::find_nocase(const std::string& key) const {
  for (const auto& entry : entries_)
    if (equal_nocase(entry.first, key)) return &entry.second;
  return nullptr;
}

bool OrderedMap::erase(const std::string& key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::optional<std::string> Peer::get(const std::string& key, std::optional<std::string> fallback) const {
  if (const auto* v = fields.find_nocase(key)) return *v;
  return fallback;
}

std::optional<std::string> WGConfig::get(const std::string& key, std::optional<std::string> fallback) const {
  if (const auto* v = interface.find_nocase(key)) return *v;
  return fallback;
}

// Returns the first peer in file order that matches either the name or the key, so an earlier key
// match wins over a later name match. With neither given the result is null. Keys compare exactly
// because base64 is case-sensitive.
const Peer* WGConfig::find_peer(const std::optional<std::string>& name,
                                const std::optional<std::string>& public_key) const {
  for (const auto& peer : peers) {
    if (name && peer.name && *peer.name == *name) return &peer;
    if (public_key) {
      const auto* key = peer.fields.find_nocase("PublicKey");
      if (key && *key == *public_key) return &peer;
    }
  }
  return nullptr;
}

Peer* WGConfig::find_peer(const std::optional<std::string>& name, const std::optional<std::string>& public_key) {
  // Casting const away is valid here because this overload runs on a non-const object.
  return const_cast<Peer*>(static_cast<const WGConfig&>(*this).find_peer(name, public_key));
}

WGConfig parse(std::string_view text) {
  WGConfig config;
  // Empty until the first header, so settings before any section are dropped.
  std::string section;
  Peer* current = nullptr;  // stays valid: peers only grow at its own creation
  std::optional<std::string> pending_name;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_view(text.substr(pos, end - pos));
    // One break: LF, CR LF or a lone CR.
    pos = end;
    // For "a\r\nb" the break is found at 1 and the next line starts at 3.
    if (pos < text.size()) pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    if (line.empty()) continue;

    // Markers begin with "#", so they must be tested before the general comment rule below
    // discards them.
    if (auto name = begin_marker(line)) {
      pending_name = std::move(name);
      continue;
    }
    if (end_marker(line)) continue;
    // A name comment counts only inside a peer, where it replaces the name from a marker.
    if (current) {
      if (auto name = name_comment(line)) {
        current->name = std::move(name);
        continue;
      }
    }
    if (line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // "[ Peer ]" becomes "peer". For "[]" b is 1 and e is 0, which gives an empty section whose
      // keys are ignored.
      size_t b = line.find_first_not_of('[');
      size_t e = line.find_last_not_of(']');
      std::string_view inner = (b == std::string_view::npos || e == std::string_view::npos || e < b)
                                   ? std::string_view()
                                   : line.substr(b, e - b + 1);
      section = lowered(trim_view(inner));
      if (section == "peer") {
        config.peers.push_back(Peer{std::move(pending_name), {}});
        // A moved-from optional still counts as holding a value, so without the reset the next
        // unnamed peer would get an empty name instead of none.
        pending_name.reset();
        current = &config.peers.back();
      } else {
        current = nullptr;
      }
      continue;
    }
    // Splits at the first "=" only, because base64 keys may end in one: "PublicKey = abc=" gives
    // "abc=".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim_view(line.substr(0, eq)));
    std::string value(trim_view(line.substr(eq + 1)));
    if (section == "interface") config.interface.set(key, std::move(value));
    else if (section == "peer" && current) current->fields.set(key, std::move(value));
  }
  return config;
}

std::string dump(const WGConfig& config) { return write(config, true, nullptr, nullptr); }

// Leaves out wg-quick's own keys, such as Address, DNS and Table, which wg does not accept.
// Entries added to these lists must be lower case and stand before the closing nullptr.
std::string strip_for_wg(const WGConfig& config) {
  static const char* const interface_keys[] = {"privatekey", "listenport", "fwmark", nullptr};
  static const char* const peer_keys[] = {"publickey", "presharedkey", "allowedips", "endpoint",
                                          "persistentkeepalive", nullptr};
  return write(config, false, interface_keys, peer_keys);
}

}  // namespace ostrel::wireguard
