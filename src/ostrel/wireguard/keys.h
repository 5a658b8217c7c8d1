#pragma once
// WireGuard keys and the `wg` tool.
//
// Every key (private, public, preshared) is 32 raw bytes carried as standard
// padded base64: 44 characters ending in "=". Two providers make them:
// - the agent's (find_wg, run_wg, genkey, pubkey, genpsk) prefers the `wg`
//   tool and falls back to OpenSSL's X25519 when the tool is not installed;
// - the desktop's (generate_keypair, public_from_private) never uses the tool,
//   so the server configuration can be made before WireGuard is installed.
// Keys of both are interchangeable. Nothing here logs or stores a key.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/process_runner.h"

namespace ostrel::wireguard {

// The `wg` tool is not installed.
class WgNotFoundError : public std::runtime_error {
 public:
  WgNotFoundError();
};

// A WireGuard program ended with a non-zero status (run with the check on).
class WgProcessError : public std::runtime_error {
 public:
  WgProcessError(const veltra::Argv& argv, veltra::RunResult result);
  int exit_code() const { return result_.exit_code; }
  const veltra::RunResult& result() const { return result_; }

 private:
  veltra::RunResult result_;
};

// Key text that is not base64 or does not decode to exactly 32 bytes. The
// message never quotes the text (it may be a private key).
class KeyFormatError : public std::invalid_argument {
 public:
  KeyFormatError();
};

// Directories searched for WireGuard's programs after PATH: the WireGuard
// folder under %ProgramFiles% and "C:\Program Files\WireGuard" on Windows;
// /opt/homebrew/bin, /usr/local/bin, /opt/local/bin on macOS; none elsewhere.
std::vector<std::filesystem::path> wg_tool_dirs();
// A WireGuard program (`wg`, `wg-quick`, `wireguard`, ...) on PATH or in wg_tool_dirs().
std::optional<std::string> find_wg_tool(const std::string& name);

// ---- agent provider ----
std::optional<std::string> find_wg();
// Runs `wg <args>`. Throws WgNotFoundError when the tool is missing and, with
// `check`, WgProcessError on a non-zero exit.
veltra::RunResult run_wg(const veltra::Argv& args, const std::optional<std::string>& input_text = std::nullopt,
                         bool check = true);
std::string genkey();
std::string pubkey(const std::string& private_key);
std::string genpsk();

// ---- desktop provider ----
// (private key, public key)
std::pair<std::string, std::string> generate_keypair();
std::string public_from_private(const std::string& private_key);

// ---- key text ----
// 32 raw bytes from the 44-character text; throws KeyFormatError.
std::string decode_key(const std::string& text);
std::string encode_key(const std::string& raw32);
// True when `text` is a well-formed key (44 characters of padded base64, 32 bytes).
bool is_valid_key(const std::string& text);

}  // namespace ostrel::wireguard
