#pragma once
// The two small outbound paths of the command channel: form posts that confirm
// orders to the backend's notice views (and carry client configurations up to
// it), and mail that delivers a client configuration over the administrator's
// own SMTP server.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/json.h"

namespace ostrel {

using veltra::Json;

struct FormFile {
  std::string filename;
  std::string content;
  std::string content_type = "application/octet-stream";
};

using FormFields = veltra::HttpFields;

// POSTs the fields (URL-encoded, or multipart/form-data when there are files).
// Returns the response body as a JSON string, or {"error": text} on any
// failure (network, time-out, TLS, any status but 2xx: a redirect is not
// followed, the backend never sends one). Never throws.
Json send_post_request(const std::string& url, const FormFields& data,
                       const std::map<std::string, FormFile>& files = {},
                       const veltra::HttpFields& headers = {}, double timeout = 15, bool verify = true);

// Whether the backend acknowledged: exactly the body "OK".
inline bool acknowledged(const Json& answer) { return answer.is_string() && answer.get<std::string>() == "OK"; }

struct MailTexts {
  std::string new_subject;   // followed by the client name in double quotes
  std::string cert_subject;  // same
  std::string body;          // HTML with {user}, {client}, {vpn_name}
};

// Spanish when the code, lower-cased, begins with "es"; English otherwise.
const MailTexts& mail_texts(const std::string& lang);

// The MIME message (headers and body) that send_client_conf hands over.
// Throws veltra::FileError when the configuration file cannot be read.
std::string build_client_conf_mail(const Json& smtp, const std::string& to, const std::string& client,
                                   const std::string& vpn_name, const std::string& user,
                                   const std::filesystem::path& conf_path, const std::string& lang,
                                   const std::string& kind, const std::optional<std::string>& subject);

// Mails the client's configuration; true when the SMTP server took the mail.
// `smtp` is the smtp map of the settings (host, port, use_ssl, use_tls, user,
// password, from, verify_ssl, ca_file). A missing configuration file throws
// veltra::FileError before any connection; SMTP and network failures are logged
// and give false.
bool send_client_conf(const Json& smtp, const std::string& to, const std::string& client,
                      const std::string& vpn_name, const std::string& user, const std::filesystem::path& conf_path,
                      const std::string& lang = "es", const std::string& kind = "new",
                      const std::optional<std::string>& subject = std::nullopt);

}  // namespace ostrel
