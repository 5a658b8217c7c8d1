#pragma once
// The orders of the command channel: dispatch, one handler per mode, and the
// configuration upload that client re-creation shares.

#include <filesystem>
#include <map>
#include <string>

#include "base/json.h"
#include "ostrel/websocket/context.h"

namespace ostrel {

using OrderHandler = std::string (*)(NotifyContext& ctx, const Json& order);

// Order fields copied into the creation notice when present.
inline constexpr const char* _NOTIFY_FIELDS[] = {"client_type", "first_name", "last_name", "email", "password"};
// The order history keeps this many entries.
inline constexpr size_t COMMANDS_KEPT = 50;

const std::map<std::string, OrderHandler>& _HANDLERS();

// Runs one order ({"mode": ..., ...}); "OK", "ERROR" or "IGNORED". Never throws.
std::string handle_message(NotifyContext& ctx, const Json& order);

// What the command channel does with one received text frame: parses it and,
// when it carries an order, runs it. The result, or nothing for a skipped frame.
std::optional<std::string> handle_frame(NotifyContext& ctx, const std::string& frame);

// Records in the order history an order that arrived but was refused unread
// (too large): mode and name unknown, result "ERROR".
void record_refused_order(NotifyContext& ctx);

std::string cmd_add(NotifyContext& ctx, const Json& order);
std::string cmd_delete(NotifyContext& ctx, const Json& order);
std::string cmd_cert(NotifyContext& ctx, const Json& order);
std::string cmd_port(NotifyContext& ctx, const Json& order);
std::string cmd_url(NotifyContext& ctx, const Json& order);
std::string cmd_relay(NotifyContext& ctx, const Json& order);
std::string cmd_plan(NotifyContext& ctx, const Json& order);

// A client creation cut short (power cut, crash) between its first file and
// the end of its notice would leave a client the backend may never have
// heard of, whose name the user could then never add again. The name (with
// what the notice needs again, never the password) is noted in this file of
// the data directory for the length of the creation and notice.
inline constexpr const char* ALTA_PENDIENTE_FILE = "alta-sin-confirmar.json";

// The note: the client's name and the order's fields it keeps.
struct NotaAlta {
  std::string name;
  Json order;
};
// The note's JSON for an add order.
Json nota_de_alta(const std::string& name, const Json& order);
// Reads a note; nothing when it is not JSON or names no client.
std::optional<NotaAlta> leer_nota_alta(const std::string& text);

// What a note found at start-up means. A client whose files are whole is
// kept and its creation finished: the notice is sent again and its
// configuration uploaded as the url order does (the backend may already hold
// and have handed out that configuration). A half-written one is removed. A
// note for a client of which nothing was written just goes, at once. Run
// before the command channel opens, once the backend can be reached. Never
// throws; the note stays when the backend could not be told or the removal
// failed, for the next start.
void deshacer_alta_pendiente(NotifyContext& ctx);
// Seconds deshacer_alta_pendiente gives a stopped server to come up before it
// removes a peer or uploads a configuration.
inline constexpr double ALTA_ESPERA_SERVIDOR = 20;
// For tests: a shorter wait.
void _set_alta_espera_servidor(double seconds);

// The peer backend's is_running(); true when it cannot be told.
bool sirviendo(NotifyContext& ctx);

// Path of the client's configuration file, re-created when it no longer pairs
// with the server's peer.
std::filesystem::path conf_al_dia(NotifyContext& ctx, const std::string& name);

// A value in Python's printed form ('text' quoted and escaped, None, True).
std::string py_repr(const Json& value);

}  // namespace ostrel
