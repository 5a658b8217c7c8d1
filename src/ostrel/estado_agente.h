#pragma once
// estado.json as its readers take it: what the agent wrote after its last
// status message (time, channels, server, addresses, link, diagnosis, relay).
// Another process writes it and a crash or a hand may leave anything in it;
// read once here, every field takes its default when absent, null or of
// another type, and a time that cannot be one counts as none.

#include <optional>
#include <string>

#include "base/json.h"

namespace ostrel {

using veltra::Json;

// Latest time a state file can carry (2100-01-01): anything later is not a
// clock reading but corruption.
inline constexpr double SELLO_MAXIMO = 4102444800.0;

// The `ts` of a state file: seconds since the epoch; 0 (as old as can be)
// when missing, not a number, negative, not finite or past SELLO_MAXIMO.
double sello_de(const Json& doc);

struct EstadoAgente {
  double ts = 0;
  bool status_connected = false;
  bool commands_connected = false;
  bool server_running = false;
  std::optional<std::string> public_ip;
  std::optional<std::string> local_ip;
  Json link = Json::object();
  Json upnp = Json::object();   // the diagnosis record
  Json relay = Json::object();  // the coordinator's status
  // Seconds since it was written (negative when the clock went back).
  double edad(double now) const { return now - ts; }
  // The relay's mode in the coordinator's status; empty when not given.
  std::string relay_mode() const;
};

EstadoAgente parse_estado(const Json& doc);

}  // namespace ostrel
