#pragma once
// `veltra client` and the hook of `veltra doctor`: the VPN clients of this
// server from the console. `client list` shows them with address and last
// handshake; `client qr NAME` shows a client's configuration file as a QR code
// a phone's WireGuard app scans from the terminal (or writes it as a PNG).

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "ostrel/config.h"

namespace ostrel::cli {

// Help lines of the two subcommands, for the tool's subcommand list.
inline constexpr const char* AYUDA_CLIENT = "Clientes VPN: 'client list', 'client qr NOMBRE [--png ARCHIVO]'.";
inline constexpr const char* AYUDA_DOCTOR = "Revisar por que no conectan los clientes (y arreglarlo con --fix).";

// Lists the clients; 0, or 1 when the clients cannot be read.
int cmd_client_list(const Settings& settings);
// Prints (or, with `png`, writes) the client's file as a QR code. 1 for a name
// that is not a client of this server, an unreadable file or a failed write.
int cmd_client_qr(const Settings& settings, const std::string& name, const std::optional<std::string>& png);
// Who the PNG of `client qr --png` belongs to: the sudo caller (SUDO_UID,
// SUDO_GID) when run as root and the image goes outside the product's own
// folders; nothing (root's) otherwise.
std::optional<veltra::FileOwner> _dueno_del_png(const Settings& settings, const fs::path& png);

// `veltra client ...` and `veltra doctor ...`: `args` are those after the
// subcommand, `config` the tool's --config. Parses them, loads the settings
// and runs the command; returns the exit code (2 for bad usage).
int comando_extra(const std::string& sub, const std::vector<std::string>& args,
                  const std::optional<std::string>& config);

}  // namespace ostrel::cli
