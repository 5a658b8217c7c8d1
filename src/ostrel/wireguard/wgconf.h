#pragma once
// WireGuard configuration files ([Interface] / [Peer] text, as wg-quick and
// WireGuard for Windows read them).
//
// The server file is the one record of the server's clients: each client is a
// [Peer] section, named by a pair of marker lines
//   ### begin phone
//   [Peer]
//   ...
//   ### end phone
// (or a "# Name: phone" comment inside the section). `parse` reads any text
// without ever failing; `dump` writes the full file with the markers;
// `strip_for_wg` writes only what `wg setconf` / `wg syncconf` accept.
//
// Values are kept exactly as read (trimmed at both ends): there is no
// inline-comment stripping, so "MTU = 1340  # note" keeps "1340  # note".
//
// This file depends on the standard library only, so the fuzz target can be
// built from it alone.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::wireguard {

// Key/value lines of one section in file order. Keys are stored as written:
// setting a key already present (same characters, same case) replaces its value
// in place; keys differing only in case are separate entries.
class OrderedMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  void set(const std::string& key, std::string value);
  // Exact-key lookup.
  const std::string* find(const std::string& key) const;
  // The first entry, in order, whose key equals `key` ignoring ASCII case.
  const std::string* find_nocase(const std::string& key) const;
  // Removes the entry with exactly this key; false if there was none.
  bool erase(const std::string& key);

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

struct Peer {
  std::optional<std::string> name;
  OrderedMap fields;

  // Value of the first field whose key equals `key` ignoring case, else `fallback`.
  std::optional<std::string> get(const std::string& key, std::optional<std::string> fallback = std::nullopt) const;
  bool operator==(const Peer&) const = default;
};

struct WGConfig {
  OrderedMap interface;
  std::vector<Peer> peers;

  // The same lookup as Peer::get over `interface`.
  std::optional<std::string> get(const std::string& key, std::optional<std::string> fallback = std::nullopt) const;
  // The first peer whose name equals `name` exactly or whose PublicKey equals
  // `public_key` exactly (either test, whichever is given); nullptr if none.
  const Peer* find_peer(const std::optional<std::string>& name,
                        const std::optional<std::string>& public_key = std::nullopt) const;
  Peer* find_peer(const std::optional<std::string>& name, const std::optional<std::string>& public_key = std::nullopt);
  bool operator==(const WGConfig&) const = default;
};

WGConfig parse(std::string_view text);
std::string dump(const WGConfig& config);
std::string strip_for_wg(const WGConfig& config);

}  // namespace ostrel::wireguard
