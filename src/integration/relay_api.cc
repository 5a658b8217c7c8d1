/*
 * Adapts the signed-in REST client to the interface the connection-mode coordinator calls, and
 * derives the account's comparable e-mail from the client's user record.
 */
#include "integration/relay_api.h"

#include "auth/auth_client.h"
#include "config.h"

namespace veltra {

namespace {

// The three backend operations the coordinator needs, over the signed-in client.
class RelayApi : public ostrel::CoordinatorApi {
 public:
  // Port and device id are copied, so a later change in the configuration does not reach this
  // object; the client is held by reference and must outlive it.
  RelayApi(AuthClient& auth, const Config& config, std::string device_id)
      : auth_(auth), listen_port_(config.listen_port()), device_id_(std::move(device_id)) {}

  Json provisioning() override { return auth_.fetch_provisioning(device_id_, listen_port_); }
  Json relay_enable(const std::string& public_key) override {
    try {
      return auth_.relay_enable(public_key);
    } catch (const ActionRefused& refusal) {
      // The coordinator's side has its own refusal type, so the client's is translated with its
      // message kept. Other exceptions pass through unchanged.
      throw ostrel::RelayRefused(refusal.what());
    }
  }
  void relay_disable() override { auth_.relay_disable(); }

 private:
  AuthClient& auth_;
  const int listen_port_;
  const std::string device_id_;
};

// Anything but a text value gives an empty string, which lets signed_in_email() fall back from the
// e-mail to the user name.
std::string text_member(const Json& user, const char* key) {
  if (!user.is_object()) return "";
  auto it = user.find(key);
  return it != user.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::shared_ptr<ostrel::CoordinatorApi> make_relay_api(AuthClient& auth, const Config& config,
                                                       const std::string& device_id) {
  return std::make_shared<RelayApi>(auth, config, device_id);
}

std::string signed_in_email(const AuthClient& auth) {
  Json user = auth.user();
  std::string email = text_member(user, "email");
  return normalised_email(email.empty() ? text_member(user, "username") : email);
}

}  // namespace veltra
