/*
 * Serves a simulated backend over HTTP and websockets around one JSON document, state_, that holds
 * settings, accounts, the device bound to each account and its relay slot. Each HTTP request
 * becomes a Call; an injected fault may answer it, otherwise route picks a handler that runs
 * guards for session, service and device id before touching state_, then returns a Reply.
 * Websocket channels are admitted with a token handed out by provisioning: status frames keep the
 * device online, and command channels receive queued orders after announcing they are ready. Paths
 * under /__sim/ seed accounts, queue orders, inject failures and read back recorded traffic.
 * Handlers that alter state_ finish with changed(), whereas access tokens, order queues, faults
 * and channels live in memory and end with the process.
 */
#include "sim_server.h"

#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/files.h"
#include "base/log.h"
#include "base/token_cipher.h"
#include "form_data.h"

VELTRA_LOGGER(lc_sim, "backend_sim")

namespace veltra::sim {

namespace {

// Applies to each list of received_ separately, not to the lists together.
constexpr size_t RECORD_LIMIT = 1000;
// Used for new hashes. check_password reads the count out of the stored string, so altering this
// leaves existing hashes valid.
constexpr int PASSWORD_ITERATIONS = 100000;
const char* const STATUS_PATH = "/ws/veltra-notify/";
const char* const COMMANDS_PATH = "/ws/add-client/";
// Each name serves both as a key of views_ and as a path: "add-user-notify" answers at
// "/add-user-notify/". handleRequest also recognises these paths by the "-notify/" in them.
const char* const VIEWS[] = {"add-user-notify", "remove-user-notify", "get-ovpn-file-notify", "on-function-notify"};

// Wall-clock seconds, not time since start, because last_status_at is saved in the state file and
// must still compare correctly after a restart.
double now() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

std::string now_text() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString(); }

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Takes a count of random bytes, not of characters; the base64url text is longer. It throws when
// the generator fails, so no caller can hand out a predictable token.
std::string random_token(size_t bytes = 32) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  return base64url_encode(raw);
}

// Derives 32 bytes, which become 44 base64 characters. The salt goes in as its text, not decoded,
// so hashing and checking must both pass the same string.
std::string pbkdf2(const std::string& password, const std::string& salt, int iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), sizeof out, out);
  return QByteArray(reinterpret_cast<const char*>(out), sizeof out).toBase64().toStdString();
}

// Django's layout: "pbkdf2_sha256$<iterations>$<salt>$<base64 hash>".
std::string hash_password(const std::string& password) {
  // The base64url alphabet has no '$', so the salt cannot upset the split into four parts in
  // check_password.
  std::string salt = random_token(12);
  return "pbkdf2_sha256$" + std::to_string(PASSWORD_ITERATIONS) + "$" + salt + "$" +
         pbkdf2(password, salt, PASSWORD_ITERATIONS);
}

// Recomputes the hash with the salt and count found in the stored string. An account created
// without a password has an empty hash, which splits into one part and is refused, so it cannot
// log in until a password is set.
bool check_password(const std::string& stored, const std::string& password) {
  QList<QByteArray> parts = QByteArray::fromStdString(stored).split('$');
  if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
  bool ok = false;
  int iterations = parts[1].toInt(&ok);
  if (!ok || iterations <= 0) return false;
  std::string expected = parts[3].toStdString();
  std::string actual = pbkdf2(password, parts[2].toStdString(), iterations);
  // The sizes are compared first because CRYPTO_memcmp reads the given length from both buffers.
  // It takes the same time wherever the first difference lies.
  return expected.size() == actual.size() && CRYPTO_memcmp(expected.data(), actual.data(), actual.size()) == 0;
}

// A WireGuard key is 32 bytes, and 32 bytes in padded base64 take 44 characters (11 groups of 4).
// The length alone is not enough: 44 characters can also decode to 31 or 33 bytes, hence the
// second check.
bool is_wg_key(const std::string& text) {
  if (text.size() != 44) return false;
  // Without the abort option Qt skips characters outside the alphabet instead of reporting them.
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                QByteArray::AbortOnBase64DecodingErrors);
  return decoded && decoded.decoded.size() == 32;
}

// A non-object, a missing key and a null all come back as empty text, so callers test for one
// case. This also lets them pass call.json without checking that the body was an object.
std::string text_of(const Json& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || v[key].is_null()) return {};
  return json_text(v[key]);
}

// Gives the values that load() and the settings call merge over. The relay key is 32 random bytes
// in base64, the shape is_wg_key accepts; it differs on each start unless a saved state supplies
// the earlier one.
Json default_settings() {
  std::string raw(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32);
  return Json{{"online_seconds", 180},
              {"access_ttl", 3600},
              {"login_token_field", "token"},
              {"login_includes_refresh", true},
              {"relay",
               {{"name", "sim-relay"},
                {"host", "127.0.0.1"},
                {"public_key", QByteArray::fromStdString(raw).toBase64().toStdString()},
                {"wg_port", 51999},
                {"port_base", 40000},
                {"tunnel_network", "10.99.0.0/16"},
                {"tunnel_mtu", 1420},
                {"client_mtu", 1340}}}};
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // data points into the buffer owned by the BIO, so the text is copied out before the caller
  // frees it.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

// Builds a P-256 key and a certificate signed with that same key, then passes both to Qt as PEM
// through memory BIOs, so nothing is written to disk. A client has to be told to accept this
// certificate, since no authority vouches for it.
void use_self_signed_tls(QAbstractHttpServer& server) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  BIO* key_pem = BIO_new(BIO_s_mem());
  BIO* cert_pem = BIO_new(BIO_s_mem());
  bool ok = key && cert && key_pem && cert_pem;
  if (ok) {
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extension added below.
    X509_set_version(cert, 2);
    // Taking the serial from the clock gives certificates of different runs different serials, as
    // long as the runs start in different seconds.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(QDateTime::currentSecsSinceEpoch()));
    // Starting an hour in the past tolerates a client whose clock is slightly behind. The
    // certificate ends seven days after start, so a process running longer needs a restart.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The issuer equals the subject, which is what makes the certificate self-signed in form as
    // well as in signature.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients match the address they dialled against these names rather than the CN, so the host
    // name and both loopback addresses are listed. "IP:::1" is the prefix "IP:" followed by the
    // IPv6 address "::1".
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    // The order matters: the signature covers the extension, so it comes after adding it, and the
    // PEM is written after signing. X509_sign returns the signature's size, hence the test for
    // more than zero instead of equal to one.
    ok = san && X509_add_ext(cert, san, -1) == 1 && X509_sign(cert, key, EVP_sha256()) > 0 &&
         PEM_write_bio_PrivateKey(key_pem, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
         PEM_write_bio_X509(cert_pem, cert) == 1;
    // X509_add_ext stores a copy, so this one still belongs to the function. Freeing null is
    // harmless when the extension could not be made.
    X509_EXTENSION_free(san);
  }
  // Copied before the BIOs are freed. The throw waits until after the cleanup, so a failure at any
  // step releases what was allocated.
  std::string key_text = ok ? bio_text(key_pem) : std::string();
  std::string cert_text = ok ? bio_text(cert_pem) : std::string();
  BIO_free(key_pem);
  BIO_free(cert_pem);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot make a self-signed certificate");
  server.sslSetup(QSslCertificate(QByteArray::fromStdString(cert_text), QSsl::Pem),
                  QSslKey(QByteArray::fromStdString(key_text), QSsl::Ec, QSsl::Pem));
}

BackendSim::BackendSim(SimOptions options, QObject* parent)
    : QAbstractHttpServer(parent), options_(std::move(options)) {
  // This is the document that changed() writes and load() merges into; other members are not
  // saved.
  state_ = Json{{"settings", default_settings()},
                {"accounts", Json::array()},
                {"device_tokens", Json::object()},
                {"refresh_tokens", Json::object()}};
  received_ = Json::object();
  // Creating the lists up front lets a reader of /__sim/received find every list, empty or not,
  // before any traffic has arrived.
  for (const char* list : {"requests", "status_messages", "command_frames", "orders_sent", "form_posts", "channel_events",
                           "verification_mails"})
    received_[list] = Json::array();
  for (const char* view : VIEWS) views_[view] = {200, "OK"};
  connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &BackendSim::on_websocket);
}

// Merges the file over the defaults. No configured path or no file means a fresh start, while a
// file that exists but is not a JSON object throws rather than being silently replaced.
void BackendSim::load() {
  if (options_.state_file.empty() || !std::filesystem::exists(options_.state_file)) return;
  Json file = Json::parse(read_file_or_throw(options_.state_file), nullptr, false);
  if (file.is_discarded() || !file.is_object()) throw std::runtime_error("state file is not a JSON object");
  if (file.contains("settings") && file["settings"].is_object()) {
    for (auto& [k, v] : file["settings"].items()) {
      // The relay object is merged key by key, so a file giving just a relay host keeps the
      // default ports and networks. Other settings are replaced whole.
      if (k == "relay" && v.is_object())
        state_["settings"]["relay"].update(v);
      else
        state_["settings"][k] = v;
    }
  }
  // Done before the accounts because each upsert_account may write state_ back to this same file,
  // and the tokens have to be in it by then.
  for (const char* map : {"device_tokens", "refresh_tokens"})
    if (file.contains(map) && file[map].is_object()) state_[map] = file[map];
  // Going through upsert_account fills in fields the file leaves out and hashes a plain
  // "password", so a hand-written file may be as short as an email and a password.
  if (file.contains("accounts") && file["accounts"].is_array())
    for (const auto& account : file["accounts"]) upsert_account(account);
}

// Creates or updates an account keyed by its lower-cased email. Fields that are not given keep
// their value, or take the defaults below when the account is new. A missing email throws, which a
// control call turns into a 500.
void BackendSim::upsert_account(const Json& given) {
  std::string email = lower(text_of(given, "email"));
  if (email.empty()) throw std::runtime_error("an account needs an email");
  Json* account = nullptr;
  for (auto& a : state_["accounts"])
    if (a["email"] == email) account = &a;
  if (!account) {
    state_["accounts"].push_back(Json{{"email", email},
                                      {"password_hash", ""},
                                      {"username", email},
                                      {"first_name", ""},
                                      {"email_verified", true},
                                      {"services", Json::array({"Veltra"})},
                                      {"active", true},
                                      {"hardware_server", false},
                                      {"plan", {{"name", "free"}, {"relay", true}}},
                                      {"vpn_name", "Veltra"},
                                      {"vpn_port", 51820},
                                      {"clients", Json::array()},
                                      {"upnp_config", nullptr},
                                      {"mode", "direct"},
                                      {"server", nullptr},
                                      {"relay_allocation", nullptr}});
    // Taken after push_back, since growing the array can move its elements. For the same reason no
    // pointer to an account may be held across the creation of another.
    account = &state_["accounts"].back();
  }
  // The email is skipped so the normalised form stays. A "password" is stored as a hash alone,
  // while a "password_hash" is copied as it stands, which is how saved accounts come back. Nested
  // values are replaced whole: giving {"plan": {"name": "x"}} drops the plan's relay key.
  for (auto& [k, v] : given.items()) {
    if (k == "email") continue;
    if (k == "password")
      (*account)["password_hash"] = hash_password(json_text(v));
    else
      (*account)[k] = v;
  }
  changed();
}

// ---------------------------------------------------------------- plumbing

BackendSim::Reply BackendSim::json_reply(int status, const Json& body) { return {status, body.dump()}; }

// The code key is left out when empty, so clients see it just on errors that have one.
BackendSim::Reply BackendSim::error_reply(int status, const std::string& detail, const std::string& code) {
  Json body = Json::object();
  if (!code.empty()) body["code"] = code;
  body["detail"] = detail;
  return json_reply(status, body);
}

// Writes the whole document each time, and does nothing unless a file is set and saving is on. A
// failed write is logged and not thrown, so the request that caused it still gets its normal
// answer.
void BackendSim::changed() {
  if (options_.state_file.empty() || !options_.save) return;
  try {
    write_private_file(options_.state_file, state_.dump(2) + "\n");
  } catch (const std::exception& e) {
    log_warning(lc_sim(), "no se pudo guardar el estado en %s: %s", options_.state_file.string(), e.what());
  }
}

// Expects an object, because it adds the time as a key. Entry 1001 pushes out the oldest one, so a
// long run keeps the latest 1000 per list.
void BackendSim::record(const char* list, Json entry) {
  Json& items = received_[list];
  entry["at"] = now();
  items.push_back(std::move(entry));
  if (items.size() > RECORD_LIMIT) items.erase(items.begin());
}

bool BackendSim::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  // A websocket upgrade is taken over by the server after this call
  // (on_websocket); an answer written here would precede the handshake.
  if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0) return true;
  Call call;
  switch (request.method()) {
    case QHttpServerRequest::Method::Get: call.method = "GET"; break;
    case QHttpServerRequest::Method::Post: call.method = "POST"; break;
    case QHttpServerRequest::Method::Put: call.method = "PUT"; break;
    case QHttpServerRequest::Method::Delete: call.method = "DELETE"; break;
    default: call.method = "OTHER"; break;
  }
  call.path = request.url().path().toStdString();
  // Assignment by key means a repeated parameter keeps its last value.
  for (const auto& [k, v] : request.query().queryItems(QUrl::FullyDecoded))
    call.query[k.toStdString()] = v.toStdString();
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers()) {
    // Header names are case-insensitive in HTTP, so they are lowered once here and both the tests
    // below and readers of the record can use one spelling.
    std::string key = lower(name.toStdString());
    headers[key] = value.toStdString();
    // "Bearer " is 7 characters long. With any other scheme auth stays empty, and account_of then
    // answers 401.
    if (key == "authorization" && value.startsWith("Bearer ")) call.auth = value.mid(7).trimmed().toStdString();
    if (key == "x-device-id") call.device_header = value.trimmed().toStdString();
    if (key == "content-type") call.content_type = value.toStdString();
  }
  call.body = request.body().toStdString();
  // Parsing without exceptions turns malformed input into a discarded value, which becomes null
  // just like an empty body. Handlers thus see missing fields, while the raw text is still
  // recorded below.
  call.json = call.body.empty() ? Json() : Json::parse(call.body, nullptr, false);
  if (call.json.is_discarded()) call.json = Json();

  Reply reply;
  std::optional<Fault> fault;
  if (auto it = faults_.find(call.path); it != faults_.end()) {
    // Copied before the entry may be erased. With remaining 2, the first call leaves 1 and the
    // second reaches 0 and removes the fault; a negative count is not touched, so that fault stays
    // until cleared.
    fault = it->second;
    if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
  }
  try {
    // A fault takes the place of the handler, so the call changes no account and issues no token.
    if (fault)
      reply = {fault->status, fault->body, fault->content_type};
    else
      reply = route(call);
  } catch (const std::exception& e) {
    // Handlers read JSON fields without checking every type; a wrong type throws and ends up here
    // as a 500 instead of stopping the server.
    reply = error_reply(500, e.what());
  }
  if (fault && fault->hang > 0) reply.status = 0;  // recorded as never answered
  // Control calls are left out so that reading the record does not itself add to it.
  if (call.path.rfind("/__sim/", 0) != 0) {
    Json query = Json::object();
    for (const auto& [k, v] : call.query) query[k] = v;
    Json body = call.json.is_null() ? Json(call.body) : call.json;
    // The record can be read back through /__sim/received, so the login password is blanked. body
    // is a copy, and the handler has already run with the real value.
    if (body.is_object() && body.contains("password")) body["password"] = "<redacted>";
    if (call.path.find("-notify/") != std::string::npos) body = nullptr;  // see form_posts
    record("requests", Json{{"method", call.method},
                            {"path", call.path},
                            {"query", query},
                            {"headers", headers},
                            {"body", body},
                            {"status", reply.status}});
  }
  if (fault && fault->hang > 0) {
    // A backend that accepted the request and then hangs: no answer at all,
    // the connection dropped later (unless the client gave up first).
    QPointer<QTcpSocket> held(socket);
    // The timer is tied to this object and the QPointer turns null when the socket is deleted, so
    // neither going away first leaves a dangling access. A hang of 1.5 drops the connection after
    // 1500 ms.
    QTimer::singleShot(static_cast<int>(fault->hang * 1000), this, [held] {
      if (held) held->abort();
    });
    return true;
  }
  auto responder = makeResponder(request, socket);
  responder.write(QByteArray::fromStdString(reply.body), QByteArray::fromStdString(reply.content_type),
                  static_cast<QHttpServerResponder::StatusCode>(reply.status));
  return true;
}

void BackendSim::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  auto responder = makeResponder(request, socket);
  responder.write(QByteArray(R"({"detail":"Not found."})"), "application/json",
                  QHttpServerResponder::StatusCode::NotFound);
}

// Matches exact paths, trailing slash included. A known path with the wrong method gives 405 and
// an unknown path 404, so the path is settled before the method.
BackendSim::Reply BackendSim::route(const Call& call) {
  if (call.path.rfind("/__sim/", 0) == 0) return route_control(call);
  using Handler = Reply (BackendSim::*)(const Call&);
  // Built on the first call and shared by later ones. A new endpoint needs an entry here with its
  // one allowed method.
  static const std::map<std::string, std::pair<std::string, Handler>> routes = {
      {"/api/login/", {"POST", &BackendSim::login}},
      {"/api/token/refresh/", {"POST", &BackendSim::refresh}},
      {"/api/ping-auth/", {"GET", &BackendSim::ping_auth}},
      {"/api/me/", {"GET", &BackendSim::me}},
      {"/api/veltra/provisioning/", {"GET", &BackendSim::provisioning}},
      {"/api/veltra/device/register/", {"POST", &BackendSim::register_device}},
      {"/api/veltra/device/unregister/", {"POST", &BackendSim::unregister_device}},
      {"/api/veltra/device/release/", {"POST", &BackendSim::release_device}},
      {"/api/veltra/relay/enable/", {"POST", &BackendSim::relay_enable}},
      {"/api/veltra/relay/disable/", {"POST", &BackendSim::relay_disable}},
      {"/api/resend-verification/", {"POST", &BackendSim::resend_verification}},
  };
  if (auto it = routes.find(call.path); it != routes.end()) {
    if (call.method != it->second.first) return error_reply(405, "Method \"" + call.method + "\" not allowed.");
    return (this->*(it->second.second))(call);
  }
  for (const char* view : VIEWS) {
    if (call.path == "/" + std::string(view) + "/") {
      if (call.method != "POST") return {405, "Method not allowed", "text/plain"};
      return notice_view(view, call);
    }
  }
  // Reached by plain HTTP requests to a websocket path; real upgrades return early in
  // handleRequest and do not get this far.
  if (call.path == STATUS_PATH || call.path == COMMANDS_PATH) return {426, "Upgrade Required", "text/plain"};
  return error_reply(404, "Not found.");
}

// ---------------------------------------------------------------- accounts and sessions

Json* BackendSim::account_of(const Call& call, Reply& refusal) {
  // Resolves the bearer token to its account, or fills refusal and returns null. The pointer leads
  // into state_["accounts"], so it holds until an account is added.
  auto it = access_.find(call.auth);
  if (call.auth.empty() || it == access_.end() || it->second.second < now()) {
    refusal = error_reply(401, "Given token not valid for any token type", "token_not_valid");
    return nullptr;
  }
  for (auto& a : state_["accounts"])
    if (a["email"] == it->second.first) return &a;
  refusal = error_reply(401, "User not found", "user_not_found");
  return nullptr;
}

// Returns the first reason that applies, in the order service, active, hardware; an account that
// is both inactive and a hardware server reports inactive. No value means the call may go on.
std::optional<BackendSim::Reply> BackendSim::service_refusal(const Json& account) {
  const Json& services = account["services"];
  if (services.is_array() && std::find(services.begin(), services.end(), Json("Veltra")) == services.end())
    return error_reply(403, "La cuenta no tiene ningun servidor Veltra contratado.", "no_veltra");
  if (!json_truthy(account["active"])) return error_reply(403, "El servidor Veltra esta inactivo.", "inactive");
  if (json_truthy(account["hardware_server"]))
    return error_reply(403, "El servidor Veltra es un dispositivo hardware.", "hardware_server");
  return std::nullopt;
}

// The header wins over the body and the body over the query, but whichever are present must agree.
// Header "A" with query "B" is refused, while body "A" and query "A" without a header give "A".
std::optional<std::string> BackendSim::device_id_of(const Call& call, Reply& refusal) {
  std::string body_id = text_of(call.json, "device_id");
  std::string query_id = call.query.count("device_id") ? call.query.at("device_id") : std::string();
  std::string id = !call.device_header.empty() ? call.device_header : !body_id.empty() ? body_id : query_id;
  if (id.empty()) {
    refusal = error_reply(400, "Falta el identificador del equipo.");
    return std::nullopt;
  }
  for (const std::string& other : {body_id, query_id}) {
    if (!other.empty() && other != id) {
      refusal = error_reply(400, "El identificador del equipo no coincide con X-Device-Id.");
      return std::nullopt;
    }
  }
  return id;
}

std::string BackendSim::issue_access(const std::string& email) {
  // Expired tokens are dropped here, so the table does not grow with uptime.
  double t = now();
  for (auto it = access_.begin(); it != access_.end();) it = it->second.second < t ? access_.erase(it) : std::next(it);
  std::string token = random_token();
  // The expiry is fixed when the token is issued, so changing access_ttl affects later tokens and
  // not those already out.
  access_[token] = {email, t + state_["settings"]["access_ttl"].get<double>()};
  return token;
}

Json BackendSim::profile(const Json& account) const {
  // One stored flag feeds both pending fields, so they agree unless an override changes one of
  // them.
  bool pending = !json_truthy(account["email_verified"]);
  Json shown = Json{{"username", account["username"]},
                    {"email", account["email"]},
                    {"first_name", account["first_name"]},
                    {"services", account["services"]},
                    {"veltra_email_pending", pending},
                    {"requires_email_verification", pending},
                    {"plan", account["plan"]}};
  // What older or odd backends send: fields replaced, or left out (null).
  if (account.contains("profile_overrides") && account["profile_overrides"].is_object()) {
    // Applied last, so an override can also hide or replace the derived flags. With {"plan": null}
    // the plan disappears from both the login and the me answers.
    for (const auto& [k, v] : account["profile_overrides"].items()) {
      if (v.is_null())
        shown.erase(k);
      else
        shown[k] = v;
    }
  }
  return shown;
}

// Accepts the email or the username, in any letter case. An unknown name and a wrong password give
// the same 401.
BackendSim::Reply BackendSim::login(const Call& call) {
  std::string username = lower(text_of(call.json, "username"));
  std::string password = text_of(call.json, "password");
  if (username.empty() || password.empty()) return error_reply(400, "username y password son obligatorios.");
  for (const auto& account : state_["accounts"]) {
    if (account["email"] != username && lower(text_of(account, "username")) != username) continue;
    // A wrong password ends the search instead of trying later accounts, so when two share a
    // username the first one decides.
    if (!check_password(text_of(account, "password_hash"), password)) break;
    const Json& settings = state_["settings"];
    std::string email = account["email"];
    Json body = Json::object();
    // The key that carries the access token is a setting, read here and in refresh, so both
    // answers change together.
    body[text_of(settings, "login_token_field")] = issue_access(email);
    if (json_truthy(settings["login_includes_refresh"])) {
      std::string refresh = random_token();
      // Refresh tokens belong to the saved state, hence the changed() below. Access tokens do not,
      // so after a restart a client with a saved refresh token has to refresh but need not log in
      // again.
      state_["refresh_tokens"][refresh] = email;
      body["refresh"] = refresh;
      changed();
    }
    body["user"] = profile(account);
    return json_reply(200, body);
  }
  return error_reply(401, "No active account found with the given credentials", "no_active_account");
}

// Issues a new access token and leaves the refresh token as it is: it has no expiry and can be
// reused until expire-tokens removes it.
BackendSim::Reply BackendSim::refresh(const Call& call) {
  std::string refresh = text_of(call.json, "refresh");
  const Json& tokens = state_["refresh_tokens"];
  if (refresh.empty() || !tokens.contains(refresh))
    return error_reply(401, "Token is invalid or expired", "token_not_valid");
  Json body = Json::object();
  body[text_of(state_["settings"], "login_token_field")] = issue_access(tokens[refresh]);
  return json_reply(200, body);
}

// Checks the session alone, so an account without the service still gets 200 here while
// provisioning refuses it with 403.
BackendSim::Reply BackendSim::ping_auth(const Call& call) {
  Reply refusal;
  if (!account_of(call, refusal)) return refusal;
  return json_reply(200, Json{{"status", "ok"}});
}

BackendSim::Reply BackendSim::me(const Call& call) {
  Reply refusal;
  Json* account = account_of(call, refusal);
  if (!account) return refusal;
  return json_reply(200, profile(*account));
}

// Nothing is mailed; the request shows up in the verification_mails list instead. A verified
// account adds no entry.
BackendSim::Reply BackendSim::resend_verification(const Call& call) {
  Reply refusal;
  Json* account = account_of(call, refusal);
  if (!account) return refusal;
  if (json_truthy((*account)["email_verified"])) return json_reply(200, Json{{"status", "verified"}});
  record("verification_mails", Json{{"email", (*account)["email"]}});
  return json_reply(200, Json{{"status", "sent"}});
}

// ---------------------------------------------------------------- devices

Json BackendSim::default_ports(int port) const {
  // The list has one entry, with the same port outside and inside. on-function-notify finds
  // entries by Name, so "VPN" is what its port field must say to switch this one.
  return Json::array({Json{{"Name", "VPN"},
                           {"Protocol", "UDP"},
                           {"ExternalPort", port},
                           {"InternalPort", port},
                           {"Active", true},
                           {"Description", "Vpn server"},
                           {"NewLeaseDuration", 130}}});
}

// accept_channel undoes this with the same shared key and reads the same two keys, so the two
// functions must change together.
std::string BackendSim::ws_token(const std::string& device_token, const std::string& email) const {
  return encrypt_text(options_.shared_key, Json{{"device_token", device_token}, {"email", email}}.dump());
}

// Judged by the last status frame and not by open channels. With the default of 180 seconds, a
// frame 100 seconds old means online and one 200 seconds old does not; zero stands for no report
// yet or for a released device.
bool BackendSim::online(const Json& server) const {
  double last = server.value("last_status_at", 0.0);
  return last > 0 && now() - last < state_["settings"]["online_seconds"].get<double>();
}

// Shown to a machine that is not the account's server, so it leaves out the device token.
Json BackendSim::describe_server(const Json& server) const {
  return Json{{"label", server.value("label", server.value("device_name", ""))},
              {"device_name", server.value("device_name", "")},
              {"last_connection", server.value("last_connection", Json())}};
}

// The state is "new" without a server, "ready" when the asking device is the server, and
// "other_device" otherwise. The device token and websocket token go out just for "ready", so
// another machine cannot open channels as the registered one.
Json BackendSim::provisioning_record(const Json& account, const std::string& device_id) {
  const Json& server = account["server"];
  std::string state = server.is_null() ? "new" : server["device_id"] == device_id ? "ready" : "other_device";
  Json record = Json{{"state", state}};
  if (state == "ready") {
    std::string email = account["email"];
    std::string token = server["device_token"];
    record["device_token"] = token;
    record["email"] = email;
    record["ws_token"] = ws_token(token, email);
  }
  // The fallback serves the default port list; vpn_port itself is returned as stored, whatever its
  // type.
  int port = account["vpn_port"].is_number_integer() ? account["vpn_port"].get<int>() : 51820;
  record["vpn_name"] = account["vpn_name"];
  record["vpn_port"] = account["vpn_port"];
  // The defaults are computed for the answer and not stored, so they keep following vpn_port until
  // a port notice stores a list.
  record["upnp_config"] = account["upnp_config"].is_null() ? default_ports(port) : account["upnp_config"];
  record["clients"] = account["clients"];
  record["clients_count"] = account["clients"].is_array() ? account["clients"].size() : 0;
  if (state == "other_device") record["device"] = describe_server(server);
  if (!server.is_null()) record["device_id"] = server["device_id"];
  record["mode"] = account["mode"];
  // The allocation is tested as well as the mode because relay_info needs one, and upsert_account
  // can set the mode alone.
  if (account["mode"] == "relay" && !account["relay_allocation"].is_null()) record["relay"] = relay_info(account);
  record["plan"] = account["plan"];
  return record;
}

BackendSim::Reply BackendSim::provisioning(const Call& call) {
  Reply refusal;
  Json* account = account_of(call, refusal);
  if (!account) return refusal;
  if (auto r = service_refusal(*account)) return *r;
  auto device_id = device_id_of(call, refusal);
  if (!device_id) return refusal;
  return json_reply(200, provisioning_record(*account, *device_id));
}

// Binds the device to the account. The same device keeps its token; a different one gets 409
// unless it sends replace, and still 409 while the current server is online. A refused attempt
// changes nothing.
BackendSim::Reply BackendSim::register_device(const Call& call) {
  Reply refusal;
  Json* account = account_of(call, refusal);
  if (!account) return refusal;
  if (auto r = service_refusal(*account)) return *r;
  if (!call.json.is_object()) return error_reply(400, "Se esperaba un objeto JSON.");
  auto device_id = device_id_of(call, refusal);
  if (!device_id) return refusal;
  bool replace = call.json.contains("replace") && json_truthy(call.json["replace"]);

  // A reference, not a copy: after drop_server it reads as null, and the later code relies on
  // seeing that.
  Json& current = (*account)["server"];
  bool replaced = false;
  std::string token;
  if (!current.is_null() && current["device_id"] != *device_id) {
    Json conflict = Json{{"code", "other_device"},
                         {"detail", "El servidor ya esta instalado en otro equipo."},
                         {"device", describe_server(current)}};
    if (!replace) return json_reply(409, conflict);
    if (online(current)) {
      conflict["code"] = "in_use";
      conflict["detail"] = "Otro equipo esta sirviendo el servidor ahora mismo.";
      return json_reply(409, conflict);
    }
    // Runs before the new record is stored, because the old machine's channels are found through
    // the old token. The relay slot is left alone, so the new machine takes over its port and
    // address.
    drop_server(*account, 4003);
    replaced = true;
  } else if (!current.is_null()) {
    token = current["device_token"];  // the same machine again keeps its token
  }
  // Empty for a first registration or a replacement. The map links the token to the account for
  // notice_view, which receives a token and no email.
  if (token.empty()) {
    token = random_token();
    state_["device_tokens"][token] = Json{{"email", (*account)["email"]}, {"device_id", *device_id}};
  }
  // The record is rebuilt on each registration, so details missing from the request are not
  // carried over from before. last_status_at starts at zero: the device counts as offline until
  // its first status frame.
  Json server = Json{{"device_id", *device_id},
                     {"device_token", token},
                     {"device_name", text_of(call.json, "device_name")},
                     {"label", text_of(call.json, "device_name")},
                     {"platform", text_of(call.json, "platform")},
                     {"agent_version", text_of(call.json, "agent_version")},
                     {"listen_port", call.json.value("listen_port", Json())},
                     {"server_public_key", call.json.value("server_public_key", Json())},
                     {"registered_at", now_text()},
                     {"last_connection", current.is_null() ? Json() : current.value("last_connection", Json())},
                     {"last_status_at", 0.0}};
  if (replaced) server["last_connection"] = nullptr;
  (*account)["server"] = server;
  // Done before provisioning_record, so the answer already shows the port the device listens on.
  if (call.json.contains("listen_port") && call.json["listen_port"].is_number_integer())
    (*account)["vpn_port"] = call.json["listen_port"];
  changed();
  Json record = provisioning_record(*account, *device_id);
  record["replaced"] = replaced;
  return json_reply(200, record);
}

// Closes the channels first, as their token is read from the record about to be cleared. Saving is
// left to the caller. The device_tokens entry remains.
void BackendSim::drop_server(Json& account, int close_code) {
  const Json& server = account["server"];
  if (server.is_null()) return;
  close_channels("all", {}, server["device_token"], close_code);
  account["server"] = nullptr;
}

// There is no service check, so an account whose service has ended can still unlink its machine.
BackendSim::Reply BackendSim::unregister_device(const Call& call) {
  Reply refusal;
  Json* account = account_of(call, refusal);
  if (!account) return refusal;
  auto device_id = device_id_of(call, refusal);
  if (!device_id) return refusal;
  // Unlinking a machine that no longer serves the account is not an error:
  // the machine only wants to be sure it is unlinked.
  if ((*account)["server"].is_null() || (*account)["server"]["device_id"] != *device_id)
    return json_reply(200, Json{{"status", "not_registered"}});
  drop_server(*account, 4003);
  // Unlinking gives up the relay slot too, unlike a replacement in register_device, which keeps
  // it.
  free_relay(*account);
  changed();
  return json_reply(200, Json{{"status", "unregistered"}});
}

// Keeps the registration and its token and just makes online() false at once, so another machine
// can take over with replace without waiting out online_seconds. A further status frame from this
// device makes it online again.
BackendSim::Reply BackendSim::release_device(const Call& call) {
  Reply refusal;
  Json* account = account_of(call, refusal);
  if (!account) return refusal;
  auto device_id = device_id_of(call, refusal);
  if (!device_id) return refusal;
  Json& server = (*account)["server"];
  if (server.is_null() || server["device_id"] != *device_id) return json_reply(200, Json{{"status", "not_registered"}});
  server["last_status_at"] = 0.0;
  changed();
  return json_reply(200, Json{{"status", "released"}});
}

// ---------------------------------------------------------------- relay

Json BackendSim::relay_info(const Json& account) const {
  // Needs an account with an allocation; callers check for one or create it first. endpoint is the
  // relay's shared tunnel port, client_endpoint the port reserved for this account: with the
  // defaults and slot 1 they use ports 51999 and 40000.
  const Json& relay = state_["settings"]["relay"];
  const Json& alloc = account["relay_allocation"];
  std::string host = relay["host"];
  return Json{{"endpoint", host + ":" + json_text(relay["wg_port"])},
              {"public_key", relay["public_key"]},
              {"tunnel_ip", alloc["tunnel_ip"]},
              {"tunnel_mtu", relay["tunnel_mtu"]},
              {"tunnel_network", relay["tunnel_network"]},
              {"client_mtu", relay["client_mtu"]},
              {"client_endpoint", host + ":" + json_text(alloc["port"])},
              {"name", relay["name"]},
              {"host", host}};
}

BackendSim::Reply BackendSim::relay_enable(const Call& call) {
  Reply refusal;
  Json* account = account_of(call, refusal);
  if (!account) return refusal;
  if (auto r = service_refusal(*account)) return *r;
  std::string key = text_of(call.json, "public_key");
  if (!is_wg_key(key)) return error_reply(400, "public_key no es una clave WireGuard valida.");
  const Json& plan = (*account)["plan"];
  // The plan refuses the relay just when it has the key with a false value. A plan without the key
  // allows it.
  if (plan.is_object() && plan.contains("relay") && !json_truthy(plan["relay"]))
    return error_reply(403, "El plan no incluye el modo relay.", "no_relay");
  // Collects the slots held by other accounts. WireGuard identifies a peer by its public key, so
  // two servers cannot share one on the same relay.
  std::set<int> used;
  for (const auto& other : state_["accounts"]) {
    const Json& alloc = other["relay_allocation"];
    if (alloc.is_null() || other["email"] == (*account)["email"]) continue;
    if (alloc["public_key"] == key) return error_reply(400, "Esa clave ya la usa otro servidor en el relay.");
    used.insert(alloc["index"].get<int>());
  }
  Json& alloc = (*account)["relay_allocation"];
  if (alloc.is_null()) {
    // The lowest free slot: its port and tunnel address stay the account's
    // until the relay is disabled or the machine unlinked.
    int index = 1;
    while (used.count(index)) ++index;
    const Json& relay = state_["settings"]["relay"];
    std::string network = relay["tunnel_network"];
    QHostAddress base(QString::fromStdString(network.substr(0, network.find('/'))));
    alloc = Json{{"index", index},
                 {"public_key", key},
                 {"port", relay["port_base"].get<int>() + index - 1},
                 {"tunnel_ip", QHostAddress(base.toIPv4Address() + 1 + index).toString().toStdString()}};
  } else {
    alloc["public_key"] = key;  // a new key of the same server keeps port and address
  }
  (*account)["mode"] = "relay";
  changed();
  return json_reply(200, relay_info(*account));
}

// A null allocation is what makes the slot free again, since relay_enable skips those when
// collecting used ones. The caller saves.
void BackendSim::free_relay(Json& account) {
  account["relay_allocation"] = nullptr;
  account["mode"] = "direct";
}

// Can be repeated without error: an account with no allocation gets the same answer.
BackendSim::Reply BackendSim::relay_disable(const Call& call) {
  Reply refusal;
  Json* account = account_of(call, refusal);
  if (!account) return refusal;
  free_relay(*account);
  changed();
  return json_reply(200, Json{{"status", "disabled"}});
}

// ---------------------------------------------------------------- notice views

BackendSim::Reply BackendSim::notice_view(const std::string& view, const Call& call) {
  // Answers a multipart notice with the reply configured for its view, after checking the form
  // itself, and applies the notice to the account when that reply accepts it.
  FormData form = parse_form(call.content_type, call.body);
  Json fields = Json::object();
  for (const auto& [k, v] : form.fields) fields[k] = v;
  Json files = Json::array();
  for (const auto& f : form.files)
    files.push_back(Json{{"field", f.field}, {"filename", f.filename}, {"content_type", f.content_type},
                         {"content", f.content}});
  std::string token = text_of(fields, "token");
  std::string email;
  // Asked with contains first, because operator[] would insert a null entry for an unknown token.
  if (state_["device_tokens"].contains(token)) email = state_["device_tokens"][token]["email"];

  Reply reply;
  // The form's own errors come before the configured answer, so a view set to return 200 still
  // refuses a form without a token. An unknown token is not refused here; it leaves email empty,
  // so nothing changes below.
  if (!form.error.empty())
    reply = {400, form.error, "text/plain"};
  else if (token.empty())
    reply = {400, "Falta token", "text/plain"};
  else if (view == "get-ovpn-file-notify" && std::none_of(form.files.begin(), form.files.end(),
                                                         [](const FormFile& f) { return f.field == "file"; }))
    reply = {400, "Falta el fichero", "text/plain"};
  else
    reply = {views_[view].first, views_[view].second, "text/plain"};

  // What an accepted notice changes at a real backend: the account's client list and ports.
  if (reply.status < 400 && reply.body == "OK" && !email.empty()) {
    // A view configured to answer 500, or 200 with a text other than "OK", does not get this far,
    // so the account stays as it was, as if the notice had been turned down.
    for (auto& account : state_["accounts"]) {
      if (account["email"] != email) continue;
      std::string name = text_of(fields, "name");
      Json& clients = account["clients"];
      if (!clients.is_array()) clients = Json::array();
      auto it = std::find(clients.begin(), clients.end(), Json(name));
      // A repeated add or an empty name has no effect, and neither has removing an unknown name,
      // so a notice sent twice leaves the same list.
      if (view == "add-user-notify" && it == clients.end() && !name.empty()) clients.push_back(name);
      if (view == "remove-user-notify" && it != clients.end()) clients.erase(it);
      if (view == "on-function-notify") {
        int port = account["vpn_port"].is_number_integer() ? account["vpn_port"].get<int>() : 51820;
        // The default list has to be stored before switching an entry, or the flag would have
        // nowhere to stay.
        if (account["upnp_config"].is_null()) account["upnp_config"] = default_ports(port);
        // Entries are matched by Name. "on" in any letter case makes the entry active and any
        // other action makes it inactive; a port that matches no entry changes nothing.
        for (auto& entry : account["upnp_config"])
          if (entry.is_object() && text_of(entry, "Name") == text_of(fields, "port"))
            entry["Active"] = lower(text_of(fields, "action")) == "on";
      }
      changed();
    }
  }
  // Refused posts are recorded as well, with their answer. This is where the file contents can be
  // read, since the requests list keeps no body for these paths.
  record("form_posts", Json{{"view", view},
                            {"content_type", call.content_type},
                            {"fields", fields},
                            {"files", files},
                            {"token_known", !email.empty()},
                            {"status", reply.status},
                            {"answer", reply.body}});
  return reply;
}

// ---------------------------------------------------------------- channels

void BackendSim::on_websocket() {
  // Drains the queue, so connections that arrived together are all taken. The pointer is released
  // because accept_channel makes this object the socket's parent.
  while (hasPendingWebSocketConnections()) {
    std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
    if (socket) accept_channel(socket.release());
  }
}

void BackendSim::accept_channel(QWebSocket* socket) {
  socket->setParent(this);
  // Connected before any check so that refused sockets reach on_closed and are deleted too.
  connect(socket, &QWebSocket::disconnected, this, [this, socket] { on_closed(socket); });
  QUrl url = socket->requestUrl();
  std::string path = url.path().toStdString();
  QUrlQuery query(url);
  std::string token = query.queryItemValue("token", QUrl::FullyDecoded).toStdString();
  std::string device_id = query.queryItemValue("device_id", QUrl::FullyDecoded).toStdString();
  Json event = Json{{"event", "rejected"}, {"path", path}, {"query_device_id", device_id}};

  // The handshake is already complete, so a refusal is a close frame with a code: 4001 for a bad
  // token, 4003 for a machine that is not the server, 4004 for an unknown path. The recorded event
  // keeps its initial "rejected".
  auto refuse = [&](int code, const std::string& reason) {
    event["code"] = code;
    event["reason"] = reason;
    record("channel_events", event);
    socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), QString::fromStdString(reason));
  };
  std::string kind = path == STATUS_PATH ? "status" : path == COMMANDS_PATH ? "commands" : "";
  if (kind.empty()) return refuse(4004, "unknown channel");
  event["channel"] = kind;
  auto plain = decrypt_text(options_.shared_key, token);
  // A token that does not decrypt gives null and one that decrypts to something other than JSON
  // gives a discarded value; neither is an object, so both end in 4001.
  Json creds = plain ? Json::parse(*plain, nullptr, false) : Json();
  if (!creds.is_object() || text_of(creds, "device_token").empty() || text_of(creds, "email").empty())
    return refuse(4001, "token no valido");
  std::string device_token = text_of(creds, "device_token");
  std::string email = lower(text_of(creds, "email"));
  event["email"] = email;
  const Json* server = nullptr;
  // The token must be that of the account's current server. After a replacement the old machine's
  // token still decrypts but matches no account here, so it gets 4003.
  for (const auto& account : state_["accounts"])
    if (account["email"] == email && !account["server"].is_null() && account["server"]["device_token"] == device_token)
      server = &account["server"];
  // The device_id parameter is optional, but when sent it has to match the registered one.
  if (!server || (!device_id.empty() && (*server)["device_id"] != device_id))
    return refuse(4003, "este equipo no es el servidor de la cuenta");
  event["device_id"] = (*server)["device_id"];
  // Tested last, so a forced close hits connections that would otherwise be accepted, and the
  // event already carries their email and device.
  if (auto it = forced_close_.find(kind); it != forced_close_.end()) return refuse(it->second, "cierre forzado");

  // Starts as not ready: orders wait until the agent says so on its command channel.
  channels_.push_back(Channel{socket, kind, email, (*server)["device_id"], device_token, false});
  event["event"] = "open";
  record("channel_events", event);
  log_info(lc_sim(), "canal %s abierto para %s", kind, email);
  // Connected after the channel is listed, because on_frame looks it up by socket. Refused sockets
  // do not get this connection, so their frames are not read.
  connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& t) { on_frame(socket, t); });
}

void BackendSim::on_frame(QWebSocket* socket, const QString& text) {
  auto it = std::find_if(channels_.begin(), channels_.end(), [socket](const Channel& c) { return c.socket == socket; });
  if (it == channels_.end()) return;
  std::string raw = text.toStdString();
  Json frame = Json::parse(raw, nullptr, false);
  // A frame that is not JSON is kept as a plain string, so the record shows what was sent.
  if (frame.is_discarded()) frame = Json(raw);
  Json entry = Json{{"email", it->email}, {"device_id", it->device_id}, {"message", frame}};
  if (it->kind == "status") {
    record("status_messages", std::move(entry));
    for (auto& account : state_["accounts"]) {
      if (account["email"] != it->email || account["server"].is_null()) continue;
      // These times drive online(). changed() is not called for each frame, so they reach the file
      // with the next saved change.
      account["server"]["last_status_at"] = now();
      account["server"]["last_connection"] = now_text();
    }
    return;
  }
  record("command_frames", std::move(entry));
  // This exact text frame opens the way for orders queued while the agent was away.
  if (frame.is_object() && frame.value("type", "") == "text" && frame.value("content", "") == "agent ready") {
    it->ready = true;
    flush_orders(it->email);
  }
}

void BackendSim::on_closed(QWebSocket* socket) {
  // A refused socket is not in the list, so it adds no "closed" event after its "rejected" one.
  auto it = std::find_if(channels_.begin(), channels_.end(), [socket](const Channel& c) { return c.socket == socket; });
  if (it != channels_.end()) {
    record("channel_events", Json{{"event", "closed"},
                            {"channel", it->kind},
                            {"email", it->email},
                            {"device_id", it->device_id},
                            {"code", static_cast<int>(socket->closeCode())}});
    channels_.erase(it);
  }
  // Deferred because this runs inside a signal of the same socket, which must not be deleted
  // before the signal returns.
  socket->deleteLater();
}

void BackendSim::flush_orders(const std::string& email) {
  // Without a ready command channel for the email the queue stays as it is, and the next ready
  // frame or new order tries again. Orders go out in the order they were queued.
  auto channel = std::find_if(channels_.begin(), channels_.end(), [&](const Channel& c) {
    return c.kind == "commands" && c.email == email && c.ready;
  });
  auto queue = orders_.find(email);
  if (channel == channels_.end() || queue == orders_.end()) return;
  for (const Json& frame : queue->second) {
    // A string comes from a "raw" order and is sent unchanged, which allows frames that are not
    // valid JSON. Other values are serialised.
    channel->socket->sendTextMessage(QString::fromStdString(frame.is_string() ? frame.get<std::string>() : frame.dump()));
    record("orders_sent", Json{{"email", email}, {"device_id", channel->device_id}, {"frame", frame}});
  }
  channel->socket->flush();
  orders_.erase(queue);
}

// Closes the channels that pass all three filters and returns how many. An empty email or token
// matches any, and "all" matches both kinds.
int BackendSim::close_channels(const std::string& kind, const std::string& email, const std::string& device_token,
                               int code) {
  // The sockets are collected before closing because on_closed erases from channels_, which would
  // invalidate the loop if it ran during a close.
  std::vector<QWebSocket*> targets;
  for (const Channel& c : channels_)
    if ((kind == "all" || c.kind == kind) && (email.empty() || c.email == email) &&
        (device_token.empty() || c.device_token == device_token))
      targets.push_back(c.socket);
  for (QWebSocket* socket : targets)
    socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), "cerrado por el backend");
  return static_cast<int>(targets.size());
}

// ---------------------------------------------------------------- control interface

BackendSim::Reply BackendSim::route_control(const Call& call) {
  // "/__sim/" is 7 characters, so "/__sim/received/clear" becomes "received/clear".
  const std::string what = call.path.substr(7);
  // Anything but an object is treated as an empty one, so the lookups below fall back to their
  // defaults. The expression makes a temporary that the reference keeps alive.
  const Json& body = call.json.is_object() ? call.json : Json::object();
  auto account_email = [&]() -> std::string {
    std::string email = lower(text_of(body, "email"));
    // With exactly one account the email may be left out; otherwise it stays empty and the caller
    // reports the error.
    if (email.empty() && state_["accounts"].size() == 1) email = state_["accounts"][0]["email"];
    return email;
  };
  if (what == "health") return json_reply(200, Json{{"status", "ok"}});
  if (what == "state" && call.method == "GET") {
    Json shown = state_;
    // Erased from the copy, so the tokens themselves go on working.
    shown.erase("refresh_tokens");
    return json_reply(200, shown);
  }
  if (what == "received" && call.method == "GET") return json_reply(200, received_);
  if (what == "channels" && call.method == "GET") {
    Json list = Json::array();
    for (const Channel& c : channels_)
      list.push_back(Json{{"channel", c.kind}, {"email", c.email}, {"device_id", c.device_id}, {"ready", c.ready}});
    return json_reply(200, list);
  }
  // Calls below this line change something and need POST. An unknown name asked with GET therefore
  // gets 405, not 404.
  if (call.method != "POST") return error_reply(405, "control calls other than state and received are POST");
  if (what == "received/clear") {
    // Each list is emptied but its key is kept, so readers still find all of them.
    for (auto& [k, v] : received_.items()) v = Json::array();
    return json_reply(200, Json{{"status", "cleared"}});
  }
  if (what == "accounts") {
    upsert_account(body);
    return json_reply(200, Json{{"status", "ok"}});
  }
  if (what == "settings") {
    // The same merge as in load(): relay keys one by one, other settings whole.
    for (auto& [k, v] : body.items()) {
      if (k == "relay" && v.is_object())
        state_["settings"]["relay"].update(v);
      else
        state_["settings"][k] = v;
    }
    changed();
    return json_reply(200, state_["settings"]);
  }
  if (what == "orders") {
    std::string email = account_email();
    if (email.empty()) return error_reply(400, "email is needed when there is not exactly one account");
    // "raw" goes out as given, while "order" is wrapped as {"message": ...}. When both are present
    // raw wins.
    if (body.contains("raw"))
      orders_[email].push_back(Json(json_text(body["raw"])));
    else if (body.contains("order"))
      orders_[email].push_back(Json{{"message", body["order"]}});
    else
      return error_reply(400, "order or raw is needed");
    // Counted before sending. One order gives queued 1 and pending 0 if an agent is ready, or
    // pending 1 if it has to wait. count() comes first so that the sent queue is not created
    // again.
    size_t queued = orders_[email].size();
    flush_orders(email);
    return json_reply(200, Json{{"queued", queued}, {"pending", orders_.count(email) ? orders_[email].size() : 0}});
  }
  if (what == "relay-order") {
    // What the backend sends when it moves a server to, between or off relays:
    // the order carries the account's relay record as it stands now.
    std::string email = account_email();
    Json* account = nullptr;
    for (auto& a : state_["accounts"])
      if (a["email"] == email) account = &a;
    if (!account) return error_reply(400, "unknown account");
    Json order = {{"mode", "relay"}, {"action", body.value("action", std::string("reconfigure"))}};
    // Without an allocation the order has no relay key, although its mode still says "relay".
    if (!(*account)["relay_allocation"].is_null()) order["relay"] = relay_info(*account);
    orders_[email].push_back(Json{{"message", order}});
    flush_orders(email);
    return json_reply(200, order);
  }
  if (what == "close") {
    std::string kind = body.value("channel", "all");
    if (kind != "all" && kind != "status" && kind != "commands") return error_reply(400, "channel: status, commands or all");
    // Lifts forced closes set earlier and closes nothing, so agents can connect again.
    if (body.value("clear", false)) {
      if (kind == "all") forced_close_.clear(); else forced_close_.erase(kind);
      return json_reply(200, Json{{"closed", 0}});
    }
    int code = body.value("code", 4003);
    // Stored before the open channels are closed, so an agent that reconnects at once meets it. It
    // applies to the kind of channel for all accounts, even when an email is given.
    if (body.value("persist", false)) {
      if (kind == "all") forced_close_["status"] = forced_close_["commands"] = code; else forced_close_[kind] = code;
    }
    // The email filter has no single-account default here: left out, it closes matching channels
    // of every account.
    return json_reply(200, Json{{"closed", close_channels(kind, lower(text_of(body, "email")), {}, code)}});
  }
  if (what == "views") {
    std::string view = text_of(body, "view");
    if (!views_.count(view)) return error_reply(400, "unknown view");
    if (body.value("reset", false))
      views_[view] = {200, "OK"};
    else
      views_[view] = {body.value("status", 200), body.value("body", std::string("OK"))};
    return json_reply(200, Json{{"view", view}, {"status", views_[view].first}, {"body", views_[view].second}});
  }
  if (what == "expire-tokens") {
    size_t n = access_.size();
    access_.clear();
    // By default access tokens go and refresh tokens stay, which makes clients refresh. With
    // "refresh" both go and they have to log in again. Refresh tokens are saved state, hence
    // changed().
    if (body.value("refresh", false)) {
      n += state_["refresh_tokens"].size();
      state_["refresh_tokens"] = Json::object();
      changed();
    }
    return json_reply(200, Json{{"expired", n}});
  }
  if (what == "faults") {
    if (body.value("clear", false)) {
      if (body.contains("path"))
        faults_.erase(text_of(body, "path"));
      else
        faults_.clear();
      return json_reply(200, Json{{"faults", faults_.size()}});
    }
    std::string path = text_of(body, "path");
    // Faults are looked up before routing, so one on a control path could block the very call that
    // clears it.
    if (path.empty() || path.rfind("/__sim/", 0) == 0) return error_reply(400, "path of a served call is needed");
    Fault fault;
    fault.status = body.value("status", 500);
    // A string is sent as it is, which allows a body that is not JSON; other values are
    // serialised. Without the key the Fault keeps its default body.
    if (body.contains("body")) fault.body = body["body"].is_string() ? body["body"].get<std::string>() : body["body"].dump();
    fault.content_type = body.value("content_type", std::string("application/json"));
    fault.hang = body.value("hang", 0.0);
    fault.remaining = body.value("count", -1);
    // Zero would not mean "no calls": handleRequest counts down and removes just positive values,
    // so it would act like -1 and last until cleared.
    if (fault.remaining == 0) return error_reply(400, "count must be positive, or -1 for every call");
    // One fault per path: a second one replaces the first along with its remaining count.
    faults_[path] = fault;
    return json_reply(200, Json{{"faults", faults_.size()}});
  }
  return error_reply(404, "unknown control call");
}

}  // namespace veltra::sim
