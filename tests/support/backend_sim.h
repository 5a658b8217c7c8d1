#pragma once
// Runs the backend simulator (tools/backend_sim) as a child process on a free
// loopback port for the length of a test, and speaks its control interface.
// The child is stopped by its pid when the object goes away.
//
//   testing::BackendSim sim;                       // starts it, waits until ready
//   sim.add_account({{"email", "ana@example.com"}, {"password", "pw"}});
//   Json ready = sim.link_device("ana@example.com", "pw", "device-1");
//   sim.queue_order({{"mode", "add"}, {"name", "movil"}});
//   Json post = sim.wait_for("form_posts", [](const Json& p) { return p["view"] == "add-user-notify"; });

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"

class QProcess;

namespace veltra::testing {

class TempDir;

class BackendSim {
 public:
  struct Options {
    // The key shared with the agents; tokens made with encrypt_text(key, ...) are accepted.
    std::string key = "clave-de-pruebas";
    std::filesystem::path state_file;  // empty: memory only
    bool save = true;
    // Serve HTTPS with a self-signed certificate (the control calls here skip its check).
    bool tls = false;
    std::vector<std::string> extra_args;
  };

  static std::string program();

  BackendSim();
  explicit BackendSim(Options options);
  ~BackendSim();
  BackendSim(const BackendSim&) = delete;
  BackendSim& operator=(const BackendSim&) = delete;

  const std::string& url() const { return url_; }  // "http://127.0.0.1:<port>" (https with tls)
  std::string host() const;                        // "127.0.0.1:<port>", what settings call the backend host
  int port() const { return port_; }
  long pid() const;
  const std::string& key() const { return options_.key; }

  // One control call; throws std::runtime_error when the answer is not 2xx.
  Json control(const std::string& method, const std::string& path, const Json& body = Json::object());

  void add_account(const Json& account);
  Json state();
  void set_settings(const Json& settings);
  // Queues an order for the account's command channel ({"message": order} is sent
  // after "agent ready"); `email` may be empty when there is one account.
  void queue_order(const Json& order, const std::string& email = {});
  void queue_raw_frame(const std::string& text, const std::string& email = {});
  // Queues a relay order carrying the account's current relay record (none
  // without an allocation) and returns it; change settings.relay first to
  // simulate a rotation.
  Json queue_relay_order(const std::string& action = "reconfigure", const std::string& email = {});
  // Closes the live channels with `code` ("status", "commands" or "all");
  // `persist` closes every later connection the same way until clear_forced_close().
  int close_channels(int code, const std::string& channel = "all", bool persist = false);
  void clear_forced_close();
  void set_view(const std::string& view, int status, const std::string& body);
  void reset_view(const std::string& view);
  // Invalidates every access token; with `refresh`, every refresh token too.
  void expire_tokens(bool refresh = false);
  // Makes calls to `path` answer `status` with `body` (a JSON value, or text
  // sent as is with `content_type`), or, with `hang` seconds, accept and never
  // answer; for the next `count` calls (-1: until cleared).
  struct Fault {
    int status = 500;
    Json body = nullptr;  // null: empty body
    std::string content_type = "application/json";
    double hang = 0;
    int count = -1;
  };
  void set_fault(const std::string& path, const Fault& fault);
  void clear_faults();
  Json channels();  // the live ones

  // What arrived: the whole record, or one of its lists ("requests",
  // "status_messages", "command_frames", "orders_sent", "form_posts",
  // "channel_events", "verification_mails").
  Json received();
  Json received(const std::string& list);
  void clear_received();
  // Polls one list until an entry matches; the entry, or null after the deadline.
  Json wait_for(const std::string& list, const std::function<bool(const Json&)>& match, double timeout_s = 20);
  // Polls a condition until it holds or the deadline passes.
  static bool wait_until(const std::function<bool()>& condition, double timeout_s = 20);

  // REST helpers: sign in (the access token), and sign in plus register the
  // device, returning the ready provisioning record.
  std::string login(const std::string& email, const std::string& password);
  Json link_device(const std::string& email, const std::string& password, const std::string& device_id,
                   bool replace = false);

 private:
  Options options_;
  std::unique_ptr<TempDir> key_dir_;
  std::unique_ptr<QProcess> process_;
  std::string url_;
  int port_ = 0;
};

}  // namespace veltra::testing
