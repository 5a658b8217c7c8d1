/*
 * Runs the simulator as a child process and turns method calls into HTTP requests to it. The
 * constructor blocks until the child prints its readiness line and takes the base URL from it; the
 * requests are built on that URL. Control calls go under /__sim/ through control(), while login()
 * and link_device() use the API paths that a client would. What the simulator has recorded is
 * fetched again on each poll, so waiting needs no callback from the child.
 */
#include "backend_sim.h"

#include <QProcess>
#include <QThread>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/http.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace veltra::testing {

namespace {

constexpr const char* READY = "veltra-backend-sim listening on ";

// Turns failures into exceptions, so a helper that ignores the answer still stops the test when a
// call goes wrong. An empty body counts as {}, and parsing runs without exceptions so that bad
// JSON is reported along with the call and the text received.
Json parse_answer(const HttpResponse& r, const std::string& what) {
  if (!r.ok()) throw std::runtime_error(what + ": " + r.failure() + " " + r.body);
  Json body = r.body.empty() ? Json::object() : Json::parse(r.body, nullptr, false);
  if (body.is_discarded()) throw std::runtime_error(what + ": answer is not JSON: " + r.body);
  return body;
}

// The simulator's own certificate is made up for the run: control calls do not check it.
HttpOptions sim_options(const std::string& url) {
  HttpOptions options;
  options.verify_tls = url.rfind("https://", 0) != 0;
  return options;
}

Json post_json(const std::string& url, const Json& body, const HttpFields& headers = {}) {
  HttpRequest request{"POST", url, body.dump(), "application/json"};
  HttpOptions options = sim_options(url);
  options.headers = headers;
  return parse_answer(http_request(request, options), "POST " + url);
}

}  // namespace

std::string BackendSim::program() { return built("veltra-backend-sim"); }

BackendSim::BackendSim() : BackendSim(Options{}) {}

BackendSim::BackendSim(Options options) : options_(std::move(options)), process_(std::make_unique<QProcess>()) {
  // The key goes through a private file: a command line is visible to every user.
  key_dir_ = std::make_unique<TempDir>();
  // The folder is a member, so the file stays in place for as long as the child may read it.
  // Members are destroyed in reverse order, process_ before key_dir_.
  std::filesystem::path key_file = *key_dir_ / "key";
  write_private_file(key_file, options_.key + "\n");
  // Port 0 lets the system choose a free port, so simulators running side by side do not collide;
  // the real number is known once the readiness line arrives.
  QStringList args = {"--port", "0", "--key-file", QString::fromStdString(key_file.string())};
  if (!options_.state_file.empty()) args << "--state" << QString::fromStdString(options_.state_file.string());
  if (!options_.save) args << "--no-save";
  if (options_.tls) args << "--tls";
  for (const auto& a : options_.extra_args) args << QString::fromStdString(a);
  // Its log goes to our standard error; only the readiness line uses standard output.
  process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_->start(QString::fromStdString(program()), args);
  if (!process_->waitForStarted(10000)) throw std::runtime_error("cannot start " + program());
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The line may come in pieces, so output is gathered until a newline shows up. Each wait is
  // short, 200 ms, so that a child that has died or a passed deadline is noticed soon.
  while (line.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || process_->state() == QProcess::NotRunning) break;
    process_->waitForReadyRead(200);
    line += process_->readAllStandardOutput().toStdString();
  }
  size_t at = line.find(READY);
  if (at == std::string::npos) {
    // The destructor does not run for an object whose constructor throws, so the child is ended
    // here first.
    process_->kill();
    process_->waitForFinished(5000);
    throw std::runtime_error("backend simulator did not get ready: " + line);
  }
  url_ = line.substr(at + std::string(READY).size());
  url_ = url_.substr(0, url_.find('\n'));
  // The scheme has a colon too, hence the search from the end: a URL ending in ":40123" gives port
  // 40123.
  port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
}

BackendSim::~BackendSim() {
  if (!process_ || process_->state() == QProcess::NotRunning) return;
  process_->terminate();  // SIGTERM to the child's pid
  // The child gets 10 seconds to end by itself before it is killed; the second wait collects the
  // killed process.
  if (!process_->waitForFinished(10000)) {
    process_->kill();
    process_->waitForFinished(5000);
  }
}

// Skips past "://", whose place depends on the scheme: it starts at 4 for http and at 5 for https,
// so the host begins at 7 or 8.
std::string BackendSim::host() const { return url_.substr(url_.find("://") + 3); }

long BackendSim::pid() const { return static_cast<long>(process_->processId()); }

Json BackendSim::control(const std::string& method, const std::string& path, const Json& body) {
  std::string url = url_ + "/__sim/" + path;
  if (method == "GET") return parse_answer(http_get(url, sim_options(url)), "GET " + url);
  return post_json(url, body);
}

void BackendSim::add_account(const Json& account) { control("POST", "accounts", account); }
Json BackendSim::state() { return control("GET", "state"); }
void BackendSim::set_settings(const Json& settings) { control("POST", "settings", settings); }

void BackendSim::queue_order(const Json& order, const std::string& email) {
  Json body = {{"order", order}};
  // The field is left out rather than sent empty, which leaves the choice of account to the
  // simulator.
  if (!email.empty()) body["email"] = email;
  control("POST", "orders", body);
}

void BackendSim::queue_raw_frame(const std::string& text, const std::string& email) {
  Json body = {{"raw", text}};
  if (!email.empty()) body["email"] = email;
  control("POST", "orders", body);
}

Json BackendSim::queue_relay_order(const std::string& action, const std::string& email) {
  Json body = {{"action", action}};
  if (!email.empty()) body["email"] = email;
  return control("POST", "relay-order", body);
}

int BackendSim::close_channels(int code, const std::string& channel, bool persist) {
  // The result is the simulator's own count of closed channels; an answer without a numeric
  // "closed" throws here.
  return control("POST", "close", {{"code", code}, {"channel", channel}, {"persist", persist}})["closed"].get<int>();
}

void BackendSim::clear_forced_close() { control("POST", "close", {{"clear", true}}); }

void BackendSim::set_view(const std::string& view, int status, const std::string& body) {
  control("POST", "views", {{"view", view}, {"status", status}, {"body", body}});
}

void BackendSim::reset_view(const std::string& view) { control("POST", "views", {{"view", view}, {"reset", true}}); }
void BackendSim::expire_tokens(bool refresh) { control("POST", "expire-tokens", {{"refresh", refresh}}); }

void BackendSim::set_fault(const std::string& path, const Fault& fault) {
  Json body = {{"path", path},
               {"status", fault.status},
               {"content_type", fault.content_type},
               {"hang", fault.hang},
               {"count", fault.count}};
  // A null body is left out of the request, so "no body" stays distinct from a body given as a
  // JSON value.
  if (!fault.body.is_null()) body["body"] = fault.body;
  control("POST", "faults", body);
}

void BackendSim::clear_faults() { control("POST", "faults", {{"clear", true}}); }
Json BackendSim::channels() { return control("GET", "channels"); }
Json BackendSim::received() { return control("GET", "received"); }
// A list name missing from the record yields null, and looping over null visits nothing, so
// wait_for() simply polls again.
Json BackendSim::received(const std::string& list) { return received()[list]; }
void BackendSim::clear_received() { control("POST", "received/clear"); }

// Each poll looks at the whole list, including entries from before the call; use clear_received()
// first when an older entry could match. A failed request throws out of the wait instead of
// counting as no match.
Json BackendSim::wait_for(const std::string& list, const std::function<bool(const Json&)>& match, double timeout_s) {
  Json found;
  wait_until(
      [&] {
        for (const auto& entry : received(list))
          if (match(entry)) {
            // Copied because the fetched list is gone once this poll ends.
            found = entry;
            return true;
          }
        return false;
      },
      timeout_s);
  return found;
}

bool BackendSim::wait_until(const std::function<bool()>& condition, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    // Tested before the deadline, so the condition runs at least once even with a timeout of 0.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string BackendSim::login(const std::string& email, const std::string& password) {
  Json answer = post_json(url_ + "/api/login/", {{"username", email}, {"password", password}}, {{"X-Service", "Veltra"}});
  // Takes "token" if the answer has it, else "access", else an empty string.
  return answer.value("token", answer.value("access", ""));
}

Json BackendSim::link_device(const std::string& email, const std::string& password, const std::string& device_id,
                             bool replace) {
  // Signs in anew on each call, then sends the device id both in the body and in the X-Device-Id
  // header.
  std::string token = login(email, password);
  Json device = {{"device_id", device_id},   {"device_name", "test-" + device_id},
                 {"platform", "Linux"},      {"agent_version", "3.0.2"},
                 {"listen_port", 51820},     {"server_public_key", nullptr},
                 {"replace", replace}};
  return post_json(url_ + "/api/veltra/device/register/", device,
                   {{"X-Service", "Veltra"}, {"Authorization", "Bearer " + token}, {"X-Device-Id", device_id}});
}

}  // namespace veltra::testing
