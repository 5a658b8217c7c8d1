/*
 * Turns loosely typed JSON maps into the typed records the rest of the agent uses, and one record
 * back into the map kept in agent.yaml. Each parser goes through the field readers, which give
 * nothing for an absent or wrongly typed key; the parser then supplies a default or leaves the
 * optional empty. One function reads the credentials for both the backend answer and the
 * agent.yaml mapping, so both sources follow the same rules.
 */
#include "ostrel/provisioning.h"

#include "ostrel/record_fields.h"

namespace ostrel {

std::string Provisioning::vpn_name_shown() const {
  return vpn_name && !vpn_name->empty() ? *vpn_name : std::string(DEFAULT_VPN_NAME);
}

ChannelCredentials parse_credentials(const Json& map) {
  ChannelCredentials c;
  c.device_token = field_text(map, "device_token").value_or("");
  c.email = field_text(map, "email").value_or("");
  c.ws_token = field_text(map, "ws_token");
  return c;
}

Json agent_yaml_fields(const Provisioning& p) {
  // Takes any of the optionals; an absent one becomes an explicit JSON null, so its key is still
  // written.
  auto or_null = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json data = Json::object();
  data["device_token"] = p.credentials.device_token;
  data["email"] = p.credentials.email;
  data["ws_token"] = or_null(p.credentials.ws_token);
  data["vpn_name"] = or_null(p.vpn_name);
  data["vpn_port"] = or_null(p.vpn_port);
  return data;
}

std::string AgentLink::vpn_name_shown() const {
  return vpn_name && !vpn_name->empty() ? *vpn_name : std::string(DEFAULT_VPN_NAME);
}

AgentLink parse_agent_link(const Json& map) {
  AgentLink link;
  link.credentials = parse_credentials(map);
  link.vpn_name = field_text(map, "vpn_name");
  // A port such as 0 or 70000 counts as not given, and the range makes the narrowing to int
  // lossless.
  if (auto port = field_int(map, "vpn_port", 1, 65535)) link.vpn_port = static_cast<int>(*port);
  link.relay_endpoint = field_text(map, "relay_endpoint");
  return link;
}

std::optional<AccountPlan> parse_plan(const Json& plan) {
  if (!plan.is_object() || plan.empty()) return std::nullopt;
  AccountPlan ap;
  ap.name = field_text(plan, "name").value_or("");
  // Only a JSON false turns relay off: the text "false" is no boolean and leaves it true.
  ap.relay = field_bool(plan, "relay").value_or(true);
  return ap;
}

Provisioning parse_provisioning(const Json& answer) {
  Provisioning p;
  p.state = field_text(answer, "state").value_or("");
  p.credentials = parse_credentials(answer);
  p.vpn_name = field_text(answer, "vpn_name");
  if (auto port = field_int(answer, "vpn_port", 1, 65535)) p.vpn_port = static_cast<int>(*port);
  // A map or a number is not taken, and upnp_config then stays null.
  if (const Json* ports = field(answer, "upnp_config"); ports && (ports->is_array() || ports->is_string()))
    p.upnp_config = *ports;
  p.clients = field_text_list(answer, "clients");
  p.clients_count = field_int(answer, "clients_count", 0, 1000000000).value_or(0);
  if (const Json* device = field_map(answer, "device")) {
    p.device.label = field_text(*device, "label").value_or("");
    p.device.device_name = field_text(*device, "device_name").value_or("");
    p.device.last_connection = field_text(*device, "last_connection").value_or("");
  }
  p.device_id = field_text(answer, "device_id").value_or("");
  // An empty mode keeps the "direct" default; other text is taken as it stands, without a check
  // against the known modes.
  if (auto mode = field_nonempty_text(answer, "mode")) p.mode = *mode;
  if (const Json* relay = field_map(answer, "relay"); relay && !relay->empty()) p.relay = *relay;
  if (const Json* plan = field(answer, "plan")) p.plan = parse_plan(*plan);
  p.replaced = field_bool(answer, "replaced").value_or(false);
  return p;
}

}  // namespace ostrel
