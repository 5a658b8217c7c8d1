#pragma once
// The provisioning record: what the backend answers about the link between
// the account and this machine (its state, the credentials the agent keeps,
// the server's name and port, the account's clients, the machine that serves
// it now, the connection mode and the plan). It is read once, where the
// answer arrives; the modules after that take its fields. A field that is
// absent, null or of another type takes its default, so nothing after this
// point ever shows or stores the text of a null.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace ostrel {

using veltra::Json;

// Server name shown when the backend gives none.
inline constexpr const char* DEFAULT_VPN_NAME = "Veltra";

// The machine that serves the account now (answers "other_device"); each
// field empty when not given.
struct ServingDevice {
  std::string label;
  std::string device_name;
  std::string last_connection;
};

// The account's plan; `relay` (whether it includes relay) is true when not said.
struct AccountPlan {
  std::string name;
  bool relay = true;
};

// The channel credentials: with `device_token` and `email` they authenticate
// the websocket channels; `ws_token` is the backend's encrypted token, when given.
struct ChannelCredentials {
  std::string device_token;
  std::string email;
  std::optional<std::string> ws_token;
  // device_token and email both present and not empty.
  bool usable() const { return !device_token.empty() && !email.empty(); }
};

struct Provisioning {
  std::string state;  // "ready", "new", "other_device"; empty when not given
  ChannelCredentials credentials;
  // As given (agent.yaml keeps a null for a missing one); see vpn_name_shown().
  std::optional<std::string> vpn_name;
  std::optional<int> vpn_port;  // a port 1-65535
  // The ports YAML: a list of entries or ready text; null when not given.
  Json upnp_config;
  // The account's client names; nothing when no list was given, unlike an
  // empty list (the account has no clients).
  std::optional<std::vector<std::string>> clients;
  long long clients_count = 0;
  ServingDevice device;
  std::string device_id;                 // the device registered as the account's server
  std::string mode = "direct";           // "direct" or "relay"
  std::optional<Json> relay;             // the relay info record, when a non-empty map was given
  std::optional<AccountPlan> plan;       // when a non-empty plan map was given
  bool replaced = false;

  // The server's name for messages: DEFAULT_VPN_NAME when not given or empty.
  std::string vpn_name_shown() const;
};

// Reads a backend answer into the record; never throws. A value that is not
// a map gives the defaults.
Provisioning parse_provisioning(const Json& answer);

// A plan map (of a provisioning answer or a plan order); nothing when the
// value is not a non-empty map.
std::optional<AccountPlan> parse_plan(const Json& plan);

// The link data agent.yaml keeps from the record, in the file's order:
// device_token, email, ws_token, vpn_name, vpn_port (null when not given).
Json agent_yaml_fields(const Provisioning& provisioning);

// The channel credentials held by a map (a provisioning answer or agent.yaml).
ChannelCredentials parse_credentials(const Json& map);

// What agent.yaml says about the link, read once where the file is loaded:
// a field that is missing, null or of the wrong type is not given.
struct AgentLink {
  ChannelCredentials credentials;
  std::optional<std::string> vpn_name;
  std::optional<int> vpn_port;  // a port 1-65535
  std::optional<std::string> relay_endpoint;

  // The server's name for messages: DEFAULT_VPN_NAME when not given or empty.
  std::string vpn_name_shown() const;
  // The account's e-mail for messages, "?" when it is empty.
  std::string email_shown() const { return credentials.email.empty() ? "?" : credentials.email; }
};

// Reads an agent.yaml mapping; never throws.
AgentLink parse_agent_link(const Json& map);

}  // namespace ostrel
