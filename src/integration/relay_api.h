#pragma once
// What the controller asks of the signed-in REST client: the relay operations
// the connection-mode coordinator needs, bound to this machine, and the
// signed-in account's e-mail.

#include <memory>
#include <string>

#include "ostrel/relay_mode.h"

namespace veltra {

class AuthClient;
class Config;

// The coordinator's backend operations over the signed-in client, bound to
// this machine's device id and listen port.
std::shared_ptr<ostrel::CoordinatorApi> make_relay_api(AuthClient& auth, const Config& config,
                                                       const std::string& device_id);

// An e-mail as accounts are compared: trimmed and in lower case.
std::string normalised_email(const std::string& text);

// The signed-in user's e-mail (else user name), trimmed and in lower case;
// empty when nobody is signed in.
std::string signed_in_email(const AuthClient& auth);

}  // namespace veltra
