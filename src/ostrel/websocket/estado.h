#pragma once
// The status channel's pieces that do not touch the socket: the status
// message, estado.json, and the closure counting and reconnection delay that
// both channels share.

#include <optional>

#include "base/json.h"
#include "ostrel/websocket/context.h"

namespace ostrel {

// The status message; stores a fresh diagnosis and link record in the state
// when asked to (or when the state has none).
Json build_status_message(NotifyContext& ctx, bool include_diagnose = true);

// Writes estado.json in the data directory (atomically); failures are logged
// at debug level and ignored.
void guardar_estado(NotifyContext& ctx, const Json& message);

// The peer backend's is_running(); true when it cannot be told.
bool servidor_en_marcha(NotifyContext& ctx);

// {"rx", "tx"} of the relay tunnel, or an empty map without traffic.
Json relay_traffic(NotifyContext& ctx);

// Counts a channel closure with its close code; the second 4003 in a row retires.
void anotar_cierre(NotifyContext& ctx, std::optional<int> close_code);

// Seconds to wait before reconnecting either channel.
double espera_reconexion(const NotifyContext& ctx);

}  // namespace ostrel
