/*
 * Keeps the connection mode in a JSON file in the data directory. Reading narrows down from the
 * whole file to the mode and then the relay record; a part that cannot be used is logged and left
 * out, and what was accepted before it is still returned. No file gives nothing at all, while a
 * file without a usable mode gives a ModoGuardado whose mode is empty. Writing stores what the
 * caller passes, unchecked.
 */
#include "ostrel/modo_guardado.h"

#include "base/files.h"
#include "base/log.h"
#include "ostrel/record_fields.h"
#include "ostrel/relay.h"

VELTRA_LOGGER(lc_modo_guardado, "relay_mode")

namespace ostrel {

using veltra::Json;

namespace {

// Below IPv4's minimum or above a jumbo frame, an MTU cannot be meant.
constexpr long long kMtuMin = 576;
constexpr long long kMtuMax = 9000;

void warn(const fs::path& path, const std::string& key, const std::string& value, const std::string& taken) {
  veltra::log_warning(lc_modo_guardado(), "%s: valor no valido en '%s': %s; se usa %s", path.string(), key, value,
                      taken);
}

// Absent, null, 0 and empty text mean "not given" for an MTU field.
bool mtu_not_given(const Json& v) {
  return v.is_null() || (v.is_number() && v == 0) || (v.is_string() && veltra::trim(v.get<std::string>()).empty());
}

}  // namespace

std::optional<ModoGuardado> leer_modo_guardado(const Settings& settings) {
  const fs::path path = settings.data_dir() / MODE_FILE;
  std::optional<std::string> text;
  try {
    text = veltra::read_file(path);
  } catch (const std::exception& e) {
    veltra::log_warning(lc_modo_guardado(), "%s: no se pudo leer (%s); se sigue el fichero del tunel", path.string(),
                        e.what());
    return ModoGuardado{};
  }
  if (!text) return std::nullopt;
  ModoGuardado saved;
  Json doc = veltra::parse_json(*text);
  if (!doc.is_object()) {
    warn(path, "(todo el fichero)", doc.is_discarded() ? "no es JSON" : shown_value(doc), "el fichero del tunel");
    return saved;
  }
  const Json* mode = field(doc, "mode");
  if (mode && mode->is_string() && (*mode == "direct" || *mode == "relay")) {
    saved.mode = mode->get<std::string>();
  } else if (mode) {
    warn(path, "mode", shown_value(*mode), "el fichero del tunel");
  }
  // A relay record saved next to "direct" is ignored. With an empty mode the reading goes on, so a
  // relay record can be returned without a mode.
  if (saved.mode == "direct") return saved;
  const Json* relay = field(doc, "relay");
  if (!relay) return saved;
  if (!relay->is_object()) {
    warn(path, "relay", shown_value(*relay), "ningun dato del relay");
    return saved;
  }
  // Works on a copy, so that saved.relay stays empty until the record has passed validation.
  Json info = *relay;
  for (auto [key, fallback] : {std::pair{"client_mtu", RelayTunnel::DEFAULT_CLIENT_MTU},
                               std::pair{"tunnel_mtu", RelayTunnel::DEFAULT_TUNNEL_MTU}}) {
    auto it = info.find(key);
    // Fields that are absent, not given or in range stay as they are. A client_mtu of 500 is below
    // 576, so it is logged and replaced by its default. This comes before the validation, whose
    // failure drops the whole record but keeps the mode.
    if (it == info.end() || mtu_not_given(*it) || int_value(*it, kMtuMin, kMtuMax)) continue;
    warn(path, std::string("relay.") + key, shown_value(*it), std::to_string(fallback));
    *it = fallback;
  }
  try {
    validate_relay_info(info);
  } catch (const std::exception& e) {
    warn(path, "relay", e.what(), "ningun dato del relay");
    return saved;
  }
  saved.relay = std::move(info);
  return saved;
}

void guardar_modo(const Settings& settings, const std::string& mode, const std::optional<Json>& relay) {
  Json saved = Json{{"mode", mode}};
  if (relay) saved["relay"] = *relay;
  try {
    veltra::write_private_file(settings.data_dir() / MODE_FILE, saved.dump(2) + "\n");
  } catch (const std::exception& e) {
    veltra::log_warning(lc_modo_guardado(), "no se pudo apuntar el modo de conexion: %s", e.what());
  }
}

}  // namespace ostrel
