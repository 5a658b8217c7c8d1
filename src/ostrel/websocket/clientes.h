#pragma once
// Re-creation of the account's clients with fresh keys: a client whose name
// matches may still hold keys of an earlier generation, which the server
// ignores without a word, so clients are never kept by name.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "ostrel/websocket/context.h"

namespace ostrel {

// Removes every local client, creates every client of `names` anew and
// uploads the new configurations (when the server runs); deletes orphan
// configuration files. A pinned client of the account whose keys still pair
// is kept instead, and its configuration uploaded again. Returns the lines
// to log or print; `con_claves_nuevas`, when given, counts the clients made
// with new keys. Nothing happens when `names` is absent. Never throws.
std::vector<std::string> rehacer_clientes(NotifyContext& ctx, const std::optional<std::vector<std::string>>& names,
                                          const std::string& vpn_name = "", int* con_claves_nuevas = nullptr);
// The same, under the name the setup command uses.
std::vector<std::string> sync_clients(NotifyContext& ctx, const std::optional<std::vector<std::string>>& names,
                                      const std::string& vpn_name = "");

// Configuration files in the system's own clients folder that belong to no
// client of `names`, sorted by path.
std::vector<std::filesystem::path> _confs_huerfanas(const NotifyContext& ctx, const std::vector<std::string>& names);
// The same for the pins of clients that are gone.
std::vector<std::filesystem::path> _pins_huerfanos(const NotifyContext& ctx, const std::vector<std::string>& names);

}  // namespace ostrel
