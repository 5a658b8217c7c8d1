#pragma once
// `veltra-setup`: links a machine without a screen to the user's account as
// its VPN server in one console run (sign in, create the WireGuard server,
// register the machine, store the agent files, settle direct or relay mode,
// open the firewall, re-create the account's clients). The password is used
// for this one sign-in and kept nowhere.

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "ostrel/config.h"
#include "ostrel/relay_mode.h"

namespace ostrel {

namespace wireguard {
class WireGuardBackend;
}

// A refusal or failure of this command; shown after "ERROR: ".
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The backend could not be reached or answered something unusable
// (connection, time-out, TLS, an unexpected status, a body that is not JSON).
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Messages by the backend's refusal code.
extern const std::map<std::string, std::string> MESSAGES;

// A minimal REST client of the backend for the console commands.
class BackendClient {
 public:
  explicit BackendClient(Settings settings, double timeout = 20.0);

  // Signs in; the user map. Sets the bearer token for later calls.
  Json login(const std::string& email, const std::string& password);
  // The provisioning record; without arguments the last device id and port
  // given, then the settings' device id and 51820.
  Json provisioning(const std::optional<std::string>& device_id = std::nullopt, std::optional<int> port = std::nullopt);
  // POST device/register/ ("register" is a reserved word here).
  Json register_device(const Json& payload);
  void unregister(const std::string& device_id);
  Json relay_enable(const std::string& public_key);
  void relay_disable();

  const Settings& settings() const { return settings_; }

 private:
  Json call(const std::string& method, const std::string& path, const std::optional<Json>& body,
            const veltra::HttpFields& extra_headers = {}, const std::string& query = {});
  veltra::HttpOptions options(const veltra::HttpFields& extra) const;

  Settings settings_;
  double timeout_;
  std::optional<std::string> access_;
  std::optional<std::string> last_device_id_;
  std::optional<int> last_port_;
};

// Yes or no on standard input. With `yes` the answer is yes without asking.
// The answer, trimmed and in lower case, is yes when it is one of `accepted`.
bool _confirm(const std::string& question, bool yes, const std::string& suffix = " [s/N]: ",
              const std::set<std::string>& accepted = {"s", "si", "s\xC3\xAD", "y", "yes"});

// The password from the most discreet source to the least: one line of
// standard input, the option's value, a non-empty VELTRA_PASSWORD, a prompt
// without echo. May be empty.
std::string _password(bool from_stdin, const std::optional<std::string>& option);

// Blanks a password given on the command line out of this process's
// arguments, so that `ps` and /proc show it no longer.
void _ocultar_argumento(int argc, const char* const* argv, const std::optional<std::string>& value);

// "Cortafuegos: ..." for the record's port (or the fixed line when the
// settings say the firewall is not ours to touch).
std::string abrir_puerto(const Settings& settings, const Provisioning& record);

// What the connection-mode step did: its lines, and whether clients can
// reach this machine as far as the step knows (false when it needs a relay
// that could not be started or that the plan does not include).
struct ModoConexion {
  std::vector<std::string> lines;
  bool accesible = true;
};

// Direct or relay mode for the record, the relay endpoint noted in
// agent.yaml, the firewall opened. `options` (tests) may bring the network
// diagnosis, the tunnel and the backend calls; by default the coordinator's
// own and this client's.
ModoConexion setup_connection_mode(const Settings& settings, std::shared_ptr<wireguard::WireGuardBackend> backend,
                                   BackendClient& client, const Provisioning& record,
                                   RelayCoordinator::Options options = {});

// The last words of a setup that linked the machine, and its exit status:
// 0, linked, whether or not clients can reach it yet. A script that goes on
// with `veltra enable` must still start the server: the router may map the
// port at the next renewal, and reachability is for `veltra doctor` and
// `veltra status` to tell. When it may not be reachable the user reads so,
// and what to do.
int fin_del_setup(bool accesible, std::ostream& out);

int setup_command(int argc, const char* const* argv);

}  // namespace ostrel
