#pragma once
// modo-conexion.json: the connection mode in force and its relay record, kept
// in the data directory so that a host starting without a signed-in user
// (after a reboot or a power cut) takes up the same mode: relayed, with new
// clients pointed at the relay's client endpoint; or direct, even though the
// relay's tunnel file stays on disk.
//
// The file may be corrupt (a crash, a hand edit): reading it never fails. A
// value that cannot be used is logged as a WARNING naming the file, the key
// and the value, and its default is taken.

#include <optional>
#include <string>

#include "base/json.h"
#include "ostrel/config.h"

namespace ostrel {

inline constexpr const char* MODE_FILE = "modo-conexion.json";

struct ModoGuardado {
  // "direct" or "relay"; empty when the file does not say (the tunnel file decides).
  std::string mode;
  // The relay record, when the mode is relay and the file holds one that can
  // be used; MTU fields out of range already replaced by their defaults.
  std::optional<veltra::Json> relay;
};

// The file's content; nothing when there is no file.
std::optional<ModoGuardado> leer_modo_guardado(const Settings& settings);

// Writes the mode (and its relay record) atomically, readable by its owner
// only; a failure is logged and ignored.
void guardar_modo(const Settings& settings, const std::string& mode, const std::optional<veltra::Json>& relay);

}  // namespace ostrel
