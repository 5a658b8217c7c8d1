#pragma once
// A substitute for the Veltra backend: the REST operations, the two websocket
// channels, the four notice views, and a control interface under /__sim/ for
// tests. State lives in memory as one JSON document, optionally loaded from
// and saved to a file. Everything runs on the Qt event loop of one thread.

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QWebSocket>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace veltra::sim {

struct SimOptions {
  std::string shared_key;             // decrypts locally made websocket tokens
  std::filesystem::path state_file;   // empty: memory only
  bool save = true;                   // write changes back to state_file
};

// Serves HTTPS with a self-signed certificate made for this run (CN
// "localhost", addresses 127.0.0.1 and ::1): the endpoint that a client
// checking certificates must refuse.
void use_self_signed_tls(QAbstractHttpServer& server);

class BackendSim : public QAbstractHttpServer {
 public:
  explicit BackendSim(SimOptions options, QObject* parent = nullptr);

  // Loads the state file when it exists. Throws std::runtime_error on a bad file.
  void load();
  // Adds or updates an account from its map (see README for the fields).
  void upsert_account(const Json& account);

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct Channel {
    QWebSocket* socket = nullptr;
    std::string kind;  // "status" or "commands"
    std::string email;
    std::string device_id;
    std::string device_token;
    bool ready = false;
  };
  // An answer forced on one path for the next `remaining` requests (-1: until cleared).
  struct Fault {
    int status = 500;
    std::string body;
    std::string content_type = "application/json";
    double hang = 0;  // seconds to hold the connection without answering, then drop it
    int remaining = -1;
  };
  struct Call {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::string auth;  // the bearer token, empty when none
    std::string device_header;
    std::string content_type;
    std::string body;
    Json json;  // the body parsed; null when it is not JSON
  };

  static Reply json_reply(int status, const Json& body);
  static Reply error_reply(int status, const std::string& detail, const std::string& code = {});

  Reply route(const Call& call);
  Reply route_control(const Call& call);

  // REST operations
  Reply login(const Call& call);
  Reply refresh(const Call& call);
  Reply ping_auth(const Call& call);
  Reply me(const Call& call);
  Reply provisioning(const Call& call);
  Reply register_device(const Call& call);
  Reply unregister_device(const Call& call);
  Reply release_device(const Call& call);
  Reply relay_enable(const Call& call);
  Reply relay_disable(const Call& call);
  Reply resend_verification(const Call& call);
  Reply notice_view(const std::string& view, const Call& call);

  // Helpers over the state
  Json* account_of(const Call& call, Reply& refusal);        // bearer token -> account
  std::optional<Reply> service_refusal(const Json& account);  // inactive, no_veltra, hardware_server
  std::optional<std::string> device_id_of(const Call& call, Reply& refusal);
  Json profile(const Json& account) const;
  Json provisioning_record(const Json& account, const std::string& device_id);
  Json relay_info(const Json& account) const;
  Json describe_server(const Json& server) const;
  bool online(const Json& server) const;
  void drop_server(Json& account, int close_code);
  void free_relay(Json& account);
  std::string issue_access(const std::string& email);
  std::string ws_token(const std::string& device_token, const std::string& email) const;
  Json default_ports(int port) const;
  void changed();
  void record(const char* list, Json entry);

  // Channels
  void on_websocket();
  void accept_channel(QWebSocket* socket);
  void on_frame(QWebSocket* socket, const QString& text);
  void on_closed(QWebSocket* socket);
  void flush_orders(const std::string& email);
  int close_channels(const std::string& kind, const std::string& email, const std::string& device_token, int code);

  SimOptions options_;
  Json state_;     // accounts, device tokens, refresh tokens, settings: saved
  Json received_;  // what arrived: kept in memory, never saved
  std::map<std::string, std::pair<std::string, double>> access_;  // token -> email, expiry
  std::map<std::string, std::vector<Json>> orders_;               // email -> queued orders
  std::map<std::string, std::pair<int, std::string>> views_;      // view -> status, body
  std::map<std::string, int> forced_close_;                        // channel kind -> code
  std::map<std::string, Fault> faults_;                            // path -> forced answer
  std::vector<Channel> channels_;
};

}  // namespace veltra::sim
