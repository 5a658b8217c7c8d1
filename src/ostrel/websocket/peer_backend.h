#pragma once
// The peer backend as the backend channels use it.
//
// SEAM: the peer backends (WireGuardBackend, ClientRecord, WireGuardError of
// the wireguard library) have not landed yet. Until they do, this header
// declares the operations the channels call, in a namespace of its own so that
// nothing clashes with the real classes; when they land, the aliases below
// point at them and the `peer_seam` namespace goes away.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace ostrel {
namespace peer_seam {

struct ClientRecord {
  std::string name;
  std::string public_key;
  std::string address;
  std::string created;
  std::optional<std::string> expires;
  std::optional<std::filesystem::path> conf_path;
};

class WireGuardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WireGuardBackend {
 public:
  virtual ~WireGuardBackend() = default;
  virtual ClientRecord add_client(const std::string& name, int days = 365) = 0;
  virtual bool remove_client(const std::string& name) = 0;
  virtual std::filesystem::path client_conf_path(const std::string& name) = 0;
  virtual std::vector<std::string> list_clients() = 0;
  virtual veltra::Json connected_clients() = 0;
  virtual bool is_running() = 0;
  virtual int asegurar_rutas() { return 0; }
  virtual bool conf_hace_pareja(const std::string& name) { return true; }
};

}  // namespace peer_seam

using PeerBackend = peer_seam::WireGuardBackend;
using PeerError = peer_seam::WireGuardError;
using PeerClient = peer_seam::ClientRecord;

}  // namespace ostrel
