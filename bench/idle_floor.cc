// veltra-idle-floor: the least an idle service can cost on this stack, for
// veltra-bench to set the services' memory and CPU beside.
//
//   veltra-idle-floor serve WS_PORT ECHO_PORT
//       a WebSocket server on 127.0.0.1:WS_PORT that keeps whatever connects,
//       and an address echo on 127.0.0.1:ECHO_PORT answering every request
//       with {"ip": "198.51.100.7"} as the public echo services do;
//   veltra-idle-floor client WS_PORT
//       what an idle service does, bare: the libraries it needs (Qt Core,
//       Network and WebSockets, libcrypto, yaml-cpp), an X25519 key made
//       once, two WebSocket channels kept open, and every 20 s a status
//       message built from one `wg show all dump`.
//
// Nothing of the product is in it.
#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "wg_dump.h"

namespace {

int serve(quint16 ws_port, quint16 echo_port) {
  QWebSocketServer server("floor", QWebSocketServer::NonSecureMode);
  if (!server.listen(QHostAddress::LocalHost, ws_port)) return 1;
  QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
    while (QWebSocket* s = server.nextPendingConnection())
      QObject::connect(s, &QWebSocket::disconnected, s, &QObject::deleteLater);
  });
  QTcpServer echo;
  if (!echo.listen(QHostAddress::LocalHost, echo_port)) return 1;
  QObject::connect(&echo, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = echo.nextPendingConnection()) {
      QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
        s->readAll();
        const QByteArray body = "{\"ip\": \"198.51.100.7\"}";
        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
        s->disconnectFromHost();
      });
      QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
  });
  return QCoreApplication::exec();
}

int client(quint16 ws_port) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) return 1;
  EVP_PKEY_CTX_free(ctx);
  YAML::Node settings = YAML::Load("interval: 20");
  const QString base = "ws://127.0.0.1:" + QString::number(ws_port);
  QWebSocket status, commands;
  status.open(QUrl(base + "/status"));
  commands.open(QUrl(base + "/commands"));
  auto cycle = [&] {
    const std::string dump = bench::wg_show_all_dump().value_or("");
    status.sendTextMessage(QString::fromStdString("{\"peers_bytes\": " + std::to_string(dump.size()) + "}"));
  };
  QTimer timer;
  timer.setInterval(settings["interval"].as<int>() * 1000);
  QObject::connect(&timer, &QTimer::timeout, cycle);
  QObject::connect(&status, &QWebSocket::connected, cycle);
  timer.start();
  int code = QCoreApplication::exec();
  EVP_PKEY_free(key);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(quint16(std::atoi(argv[2])), quint16(std::atoi(argv[3])));
  if (mode == "client" && argc == 3) return client(quint16(std::atoi(argv[2])));
  std::fprintf(stderr, "usage: veltra-idle-floor serve WS_PORT ECHO_PORT | client WS_PORT\n");
  return 2;
}
