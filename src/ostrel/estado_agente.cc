/*
 * Turns a parsed state document into an EstadoAgente field by field, so one damaged field falls
 * back to its default and leaves the others intact.
 */
#include "ostrel/estado_agente.h"

#include <cmath>

#include "ostrel/record_fields.h"

namespace ostrel {

double sello_de(const Json& doc) {
  const Json* ts = field(doc, "ts");
  if (!ts || !ts->is_number()) return 0;
  double t = ts->get<double>();
  // NaN and infinity fail isfinite; 4102444800 itself still passes, 4102444801 gives 0.
  return std::isfinite(t) && t >= 0 && t <= SELLO_MAXIMO ? t : 0;
}

std::string EstadoAgente::relay_mode() const { return field_text(relay, "mode").value_or(""); }

EstadoAgente parse_estado(const Json& doc) {
  EstadoAgente e;
  e.ts = sello_de(doc);
  e.status_connected = field_bool(doc, "status_connected").value_or(false);
  e.commands_connected = field_bool(doc, "commands_connected").value_or(false);
  e.server_running = field_bool(doc, "server_running").value_or(false);
  e.public_ip = field_nonempty_text(doc, "public_ip");
  e.local_ip = field_nonempty_text(doc, "local_ip");
  // Only a map replaces the default empty object, so link, upnp and relay stay objects whatever
  // the document holds.
  for (auto [key, target] : {std::pair{"link", &e.link}, {"upnp", &e.upnp}, {"relay", &e.relay}})
    if (const Json* m = field_map(doc, key)) *target = *m;
  return e;
}

}  // namespace ostrel
