#pragma once
// What must hold for any text arriving where a typed record is read (a
// backend answer, estado.json, modo-conexion.json, the note of a creation cut
// short): the reader never throws, and every field it gives is in its range
// (ports 1-65535, counts not negative, a sane time, a known mode, usable
// MTUs), with a server name to show that is the one given or the default,
// never empty and never "None" made up from a null.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/estado_agente.h"
#include "ostrel/modo_guardado.h"
#include "ostrel/provisioning.h"
#include "ostrel/relay.h"
#include "ostrel/websocket/ordenes.h"

namespace ostrel::testing {

class RecordFuzzBed {
 public:
  explicit RecordFuzzBed(const std::filesystem::path& root) : settings_(Json{{"data_dir", root.string()}}) {
    std::filesystem::create_directories(root);
  }

  static constexpr int MUTATIONS = 3000;
  static std::vector<std::string> tokens() {
    return {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "1e308", "1e999", "-1", "-0", "0.5", "70000",
            "\"state\"", "\"vpn_name\"", "\"vpn_port\"", "\"clients\"", "\"clients_count\"", "\"device\"",
            "\"label\"", "\"last_connection\"", "\"plan\"", "\"relay\"", "\"mode\"", "\"client_mtu\"",
            "\"tunnel_mtu\"", "\"ts\"", "\"name\"", "\"None\"", "\\u0000", "\\ud800", std::string(1, '\0'), "\xff",
            "\xc3"};
  }

  // Empty when the invariants hold, else what went wrong.
  std::string violation(const std::string& content) {
    try {
      const Json doc = veltra::parse_json(content);
      const Json value = doc.is_discarded() ? Json() : doc;

      Provisioning p = parse_provisioning(value);
      if (p.vpn_port && (*p.vpn_port < 1 || *p.vpn_port > 65535)) return "vpn_port out of range";
      const std::string shown = p.vpn_name_shown();
      // The backend's own name is shown as given, even one that reads "None";
      // anything else (null, a number, empty, missing) shows the default.
      const Json* given = value.is_object() && value.contains("vpn_name") ? &value["vpn_name"] : nullptr;
      const bool named = given && given->is_string() && !given->get<std::string>().empty();
      if (shown.empty()) return "an empty server name to show";
      if (named ? shown != given->get<std::string>() : shown != DEFAULT_VPN_NAME)
        return "a server name to show that is not the one given nor the default";
      if (p.clients_count < 0) return "a negative client count";
      if (p.mode.empty()) return "no connection mode";
      if (p.relay && !p.relay->is_object()) return "a relay record that is not a map";
      agent_yaml_fields(p).dump(-1, ' ', false, Json::error_handler_t::replace);

      EstadoAgente e = parse_estado(value);
      if (!std::isfinite(e.ts) || e.ts < 0 || e.ts > SELLO_MAXIMO) return "a time that cannot be one";
      if (!e.link.is_object() || !e.upnp.is_object() || !e.relay.is_object()) return "a map field that is not a map";

      if (auto nota = leer_nota_alta(content)) {
        if (nota->name.empty()) return "a note naming no client";
        if (nota->order.contains("password")) return "a note keeping a password";
      }

      std::ofstream(settings_.data_dir() / MODE_FILE, std::ios::binary | std::ios::trunc) << content;
      if (auto saved = leer_modo_guardado(settings_)) {
        if (!saved->mode.empty() && saved->mode != "direct" && saved->mode != "relay") return "an unknown mode";
        if (saved->relay) {
          validate_relay_info(*saved->relay);  // throws when the record kept is not usable
          relay_client_mtu(*saved->relay);
        }
      }
    } catch (const std::exception& e) {
      return std::string("a reader threw: ") + e.what();
    }
    return {};
  }

 private:
  Settings settings_;
};

}  // namespace ostrel::testing
