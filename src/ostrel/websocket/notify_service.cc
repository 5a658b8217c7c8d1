#include "ostrel/websocket/notify_service.h"

#include <QObject>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <deque>

#include "base/log.h"
#include "ostrel/websocket/estado.h"
#include "ostrel/websocket/ordenes.h"
#include "ostrel/wireguard/tunnel.h"

namespace ostrel {

VELTRA_LOGGER(lc_notify, "websocket")

namespace {

// Orders are usually small, but an add order carries the account's mail texts
// (index_content), which can run to megabytes. A message beyond this bound
// closes the connection (code 1009) instead of growing the process without
// limit; the refusal is logged and recorded in the order history.
constexpr quint64 kMaxIncomingMessage = 16 * 1024 * 1024;

int ms(double seconds) { return static_cast<int>(seconds * 1000); }

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Why a connection to the backend failed, in words a user can act on.
std::string motivo(const QWebSocket& socket) {
  const std::string text = socket.errorString().toStdString();
  switch (socket.error()) {
    case QAbstractSocket::ConnectionRefusedError: return "conexion rechazada";
    case QAbstractSocket::HostNotFoundError: return "no se encuentra el host";
    case QAbstractSocket::SocketTimeoutError: return "tiempo de espera agotado";
    case QAbstractSocket::NetworkError: return "red no disponible (" + text + ")";
    case QAbstractSocket::RemoteHostClosedError: return "el servidor cerro la conexion";
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError: return "fallo TLS (" + text + ")";
    default: break;
  }
  if (text.empty() || text == "Unknown error") return "conexion perdida sin motivo conocido";
  return text;
}

// One websocket channel to the backend and its reconnection cycle:
// connecting -> connected -> closed -> waiting -> connecting.
class Channel : public QObject {
 public:
  Channel(AsyncTask& task, std::shared_ptr<NotifyContext> ctx, const char* path, const char* tag, const char* flag)
      : QObject(&task), task_(task), ctx_(std::move(ctx)), tag_(tag), path_(path), flag_(flag) {
    ping_timer_.setParent(this);
    pong_deadline_.setParent(this);
    open_deadline_.setParent(this);
    pong_deadline_.setSingleShot(true);
    open_deadline_.setSingleShot(true);
    connect(&ping_timer_, &QTimer::timeout, this, [this] {
      if (!open_ || pong_deadline_.isActive()) return;
      socket_->ping();
      pong_deadline_.start(ms(ctx_->timings.pong_timeout));
    });
    connect(&pong_deadline_, &QTimer::timeout, this, [this] {
      if (!open_) return;
      lost_ = true;
      socket_->abort();
    });
    connect(&open_deadline_, &QTimer::timeout, this, [this] {
      if (open_ || !socket_) return;
      failure_ = "timed out during opening handshake";
      socket_->abort();
    });
  }

  void start() { open(); }

 protected:
  virtual void on_open() = 0;
  // The connection has ended; true when the subclass will call closed_done() later.
  virtual bool defer_end() { return false; }
  // The connection was closed with `code` (after it was logged).
  virtual void on_closed(int code) { (void)code; }

  bool is_open() const { return open_; }
  unsigned generation() const { return generation_; }
  bool current(unsigned gen) const { return open_ && gen == generation_; }

  void send(const Json& value) {
    if (open_) socket_->sendTextMessage(QString::fromStdString(dump(value)));
  }

  // Ends the connection from our side after a local failure.
  void fail(const std::string& error) {
    if (!open_) return;
    failure_ = error;
    socket_->abort();
  }

  void log_end_and_wait() {
    ctx_->state_set(flag_, false);
    double wait = espera_reconexion(*ctx_);
    task_.after(wait, [this] { open(); });
  }

  AsyncTask& task_;
  std::shared_ptr<NotifyContext> ctx_;
  std::string tag_;
  QWebSocket* socket_ = nullptr;

 private:
  void open() {
    if (socket_) {
      socket_->disconnect(this);
      socket_->deleteLater();
    }
    ++generation_;
    open_ = false;
    was_open_ = false;
    failure_.clear();
    lost_ = false;
    socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket_->setMaxAllowedIncomingMessageSize(kMaxIncomingMessage);
    socket_->setMaxAllowedIncomingFrameSize(kMaxIncomingMessage);
    if (ctx_->settings.backend_secure()) {
      QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
      if (!ctx_->settings.verify_ssl()) ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
      socket_->setSslConfiguration(ssl);
      connect(socket_, &QWebSocket::sslErrors, this, [this] {
        if (!ctx_->settings.verify_ssl()) socket_->ignoreSslErrors();
      });
    }
    connect(socket_, &QWebSocket::connected, this, [this] { connected(); });
    connect(socket_, &QWebSocket::disconnected, this, [this] { disconnected(); });
    connect(socket_, &QWebSocket::pong, this, [this] { pong_deadline_.stop(); });
    connect(socket_, &QWebSocket::textMessageReceived, this, [this](const QString& text) { received(text); });
    QUrl url(QString::fromStdString(ctx_->settings.ws_url(path_) + "?" + ctx_->query()));
    open_deadline_.start(ms(ctx_->timings.open_timeout));
    socket_->open(url);
  }

  void connected() {
    open_deadline_.stop();
    open_ = true;
    was_open_ = true;
    veltra::log_info(lc_notify(), "%s conectado a %s", tag_, ctx_->settings.backend_host());
    ping_timer_.start(ms(ctx_->timings.ping_interval));
    try {
      on_open();
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

  void disconnected() {
    if (ended_generation_ == generation_) return;
    ended_generation_ = generation_;
    open_ = false;
    ping_timer_.stop();
    pong_deadline_.stop();
    open_deadline_.stop();
    if (was_open_ && failure_.empty()) {
      int code = static_cast<int>(socket_->closeCode());
      std::string reason = socket_->closeReason().toStdString();
      if (lost_) {
        // No answer to a keep-alive ping: the connection was lost, not closed
        // by anyone, whatever the socket says after our abort.
        code = QWebSocketProtocol::CloseCodeAbnormalDisconnection;
        reason = "keepalive ping timeout";
      }
      veltra::log_warning(lc_notify(), "%s conexion cerrada: %s", tag_,
                          veltra::strfmt("%d%s", code, reason.empty() ? std::string() : " (" + reason + ")"));
      anotar_cierre(*ctx_, code);
      on_closed(code);
    } else {
      std::string error = failure_.empty() ? motivo(*socket_) : failure_;
      veltra::log_warning(lc_notify(), "%s error: sin conexion con %s: %s", tag_, ctx_->settings.backend_host(), error);
    }
    if (!defer_end()) log_end_and_wait();
  }

  virtual void received(const QString&) {}

  std::string path_;
  std::string flag_;
  QTimer ping_timer_, pong_deadline_, open_deadline_;
  unsigned generation_ = 0;
  unsigned ended_generation_ = 0;
  bool open_ = false;
  bool was_open_ = false;
  std::string failure_;
  bool lost_ = false;  // the keep-alive went unanswered
};

class StatusChannel : public Channel {
 public:
  StatusChannel(AsyncTask& task, std::shared_ptr<NotifyContext> ctx)
      : Channel(task, std::move(ctx), "ws/veltra-notify/", "[estado]", "status_connected") {}

 private:
  void on_open() override {
    ctx_->state_set("status_connected", true);
    counter_ = 0;
    send_next(generation());
  }

  void send_next(unsigned gen) {
    if (!current(gen)) return;
    bool diagnose = counter_ % DIAGNOSE_EVERY == 0;
    auto ctx = ctx_;
    // One reading of the WireGuard interfaces answers the whole cycle: the
    // message (server, peers, relay counters) and the state file (relay).
    auto reading = std::make_shared<wireguard::InterfacesReading>();
    task_.run_in_worker(
        [ctx, diagnose, reading]() -> std::pair<Json, std::string> {
          wireguard::ReadingScope scope(reading);
          try {
            return {build_status_message(*ctx, diagnose), {}};
          } catch (const std::exception& e) {
            return {nullptr, e.what()};
          }
        },
        [this, gen, reading](std::pair<Json, std::string> built) {
          if (!current(gen)) return;
          if (!built.second.empty()) return fail(built.second);
          send(built.first);
          ctx_->state_set("last_status", built.first);
          auto ctx = ctx_;
          task_.run_in_worker(
              [ctx, reading, message = std::move(built.first)] {
                wireguard::ReadingScope scope(reading);
                guardar_estado(*ctx, message);
              },
              [this, gen] {
                if (!current(gen)) return;
                ctx_->state_set("rechazos_4003", 0);
                ++counter_;
                task_.after(ctx_->timings.status_interval, [this, gen] { send_next(gen); });
              });
        });
  }

  unsigned counter_ = 0;
};

class CommandChannel : public Channel {
 public:
  CommandChannel(AsyncTask& task, std::shared_ptr<NotifyContext> ctx)
      : Channel(task, std::move(ctx), "ws/add-client/", "[ordenes]", "commands_connected") {}

 private:
  void on_open() override {
    ctx_->state_set("commands_connected", true);
    Json ready = Json::object();
    ready["type"] = "text";
    ready["content"] = "agent ready";
    send(ready);
  }

  void received(const QString& text) override {
    frames_.push_back({text.toStdString(), false});
    pump();
  }

  // A message over the bound: this side closed the connection with 1009. The
  // order is lost; say so, and keep the history in step with what arrived.
  void on_closed(int code) override {
    if (code != QWebSocketProtocol::CloseCodeTooMuchData) return;
    veltra::log_error(lc_notify(), "[ordenes] orden de mas de %s MiB rechazada: se pierde",
                      std::to_string(kMaxIncomingMessage / (1024 * 1024)));
    frames_.push_back({{}, true});
    pump();
  }

  // Frames received before a closure are still executed, one at a time and in
  // order; only then does the channel wait and reconnect.
  bool defer_end() override {
    if (!busy_ && frames_.empty()) return false;
    end_pending_ = true;
    return true;
  }

  void pump() {
    if (busy_) return;
    if (frames_.empty()) {
      if (end_pending_) {
        end_pending_ = false;
        log_end_and_wait();
      }
      return;
    }
    busy_ = true;
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    auto ctx = ctx_;
    task_.run_in_worker(
        [ctx, frame = std::move(frame)] {
          try {
            if (frame.refused)
              record_refused_order(*ctx);
            else
              handle_frame(*ctx, frame.text);
          } catch (const std::exception& e) {
            veltra::log_error(lc_notify(), "[ordenes] error: %s", e.what());
          }
        },
        [this] {
          busy_ = false;
          pump();
        });
  }

  struct Frame {
    std::string text;
    bool refused = false;  // stands for an order refused for its size
  };
  std::deque<Frame> frames_;
  bool busy_ = false;
  bool end_pending_ = false;
};

}  // namespace

void status_loop(AsyncTask& task, std::shared_ptr<NotifyContext> ctx) {
  (new StatusChannel(task, std::move(ctx)))->start();
}

void command_loop(AsyncTask& task, std::shared_ptr<NotifyContext> ctx) {
  (new CommandChannel(task, std::move(ctx)))->start();
}

NotifyService::NotifyService(std::shared_ptr<NotifyContext> context)
    : AsyncService("NotifyService"), ctx(std::move(context)) {}

NotifyService::~NotifyService() { stop_and_wait(); }

namespace {
void wait_for_internet(AsyncTask& task, std::shared_ptr<NotifyContext> ctx) {
  task.run_in_worker(
      [ctx] {
        try {
          return !ctx->facts.there_is_connection || ctx->facts.there_is_connection();
        } catch (const std::exception&) {
          return false;
        }
      },
      [&task, ctx](bool online) {
        if (online) {
          // Before any order can arrive: what a creation cut short left goes
          // first (finishing it needs the backend, hence after the wait).
          task.run_in_worker(
              [ctx] {
                deshacer_alta_pendiente(*ctx);
                return true;
              },
              [&task, ctx](bool) {
                status_loop(task, ctx);
                command_loop(task, ctx);
              });
          return;
        }
        veltra::log_info(lc_notify(), "Esperando conexion a Internet...");
        ctx->state_set("status_connected", false);
        task.after(ctx->timings.connection_wait, [&task, ctx] { wait_for_internet(task, ctx); });
      });
}
}  // namespace

void NotifyService::main(AsyncTask& task) {
  auto context = ctx;
  QObject::connect(&task, &AsyncTask::cancelling, &task, [context] {
    context->state_set("status_connected", false);
    context->state_set("commands_connected", false);
  });
  wait_for_internet(task, ctx);
}

}  // namespace ostrel
