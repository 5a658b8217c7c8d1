// veltra-backend-sim: a substitute Veltra backend on a loopback port, for tests
// and the demo. See README.md next to this file.

#include <QCoreApplication>
#include <QHostAddress>
#include <QRandomGenerator>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/token_cipher.h"
#include "sim_server.h"

namespace {

const char* const USAGE =
    "usage: veltra-backend-sim [--host ADDR] [--port N] [--key-file FILE | --key KEY]\n"
    "                          [--state FILE] [--no-save] [--account EMAIL:PASSWORD]... [--tls]\n"
    "  --host      loopback address to listen on (default 127.0.0.1; others are refused)\n"
    "  --port      port, 0 = any free one (default 0)\n"
    "  --key-file  file holding the key shared with the agents (websocket tokens)\n"
    "  --key       the shared key itself (visible to other users in ps: tests only)\n"
    "  --state     JSON file to load the state from and save it to\n"
    "  --no-save   load --state but never write it\n"
    "  --account   add an account with that e-mail and password\n"
    "  --tls       serve HTTPS with a self-signed certificate made for this run\n";

// Exit code 2 stands for a bad command line; failures in loading, TLS set-up or listening return
// 1.
int usage_error(const std::string& message) {
  std::cerr << "veltra-backend-sim: " << message << "\n" << USAGE;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  veltra::setup_stderr_logging();
  veltra::sim::SimOptions options;
  std::string host = "127.0.0.1";
  int port = 0;
  std::vector<std::string> accounts;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i on to the value, so the loop does not take it for an option. When nothing follows,
    // it throws, and the catch below turns that into a usage error, as it does for a port that is
    // no number or a key file that cannot be read.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--host") host = value();
      else if (arg == "--port") port = std::stoi(value());
      else if (arg == "--key") options.shared_key = value();
      else if (arg == "--key-file") options.shared_key = veltra::trim(veltra::read_file_or_throw(value()));
      else if (arg == "--state") options.state_file = value();
      else if (arg == "--no-save") options.save = false;
      else if (arg == "--account") accounts.push_back(value());
      else if (arg == "--tls") tls = true;
      else if (arg == "-h" || arg == "--help") {
        std::cout << USAGE;
        return 0;
      } else {
        return usage_error("unknown option " + arg);
      }
    } catch (const std::exception& e) {
      return usage_error(e.what());
    }
  }
  QHostAddress address(QString::fromStdString(host));
  // Only a literal address passes: a name such as localhost is not resolved here and is refused
  // too.
  if (!address.isLoopback()) return usage_error("only loopback addresses are served (" + host + ")");
  // Checked before the cast to quint16 further down, where 65536 would turn into 0 and mean any
  // free port.
  if (port < 0 || port > 65535) return usage_error("bad port");
  if (options.shared_key.empty()) {
    // Without a key given, tokens handed out by this run are still accepted;
    // locally made ones need the key the agents use.
    std::string raw(32, '\0');
    // Fills the 32 bytes as eight 32-bit numbers, so the length has to stay a multiple of four.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(raw.data()),
                                         reinterpret_cast<quint32*>(raw.data() + raw.size()));
    options.shared_key = veltra::base64url_encode(raw);
  }

  veltra::sim::BackendSim sim(options);
  try {
    // Comes before the accounts, so that those from the command line are applied on top of the
    // loaded state.
    sim.load();
    for (const std::string& account : accounts) {
      // The first colon separates the two, so a password may contain more of them: "a@b:p:q" gives
      // the password "p:q".
      size_t colon = account.find(':');
      if (colon == std::string::npos) return usage_error("--account wants EMAIL:PASSWORD");
      sim.upsert_account(veltra::Json{{"email", account.substr(0, colon)}, {"password", account.substr(colon + 1)}});
    }
    // Set up before listen, so that no connection is taken without TLS.
    if (tls) veltra::sim::use_self_signed_tls(sim);
  } catch (const std::exception& e) {
    std::cerr << "veltra-backend-sim: " << e.what() << "\n";
    return 1;
  }
  // Gives the port really in use, which the caller cannot know beforehand with --port 0; a result
  // of 0 means that listening failed.
  quint16 bound = sim.listen(address, static_cast<quint16>(port));
  if (bound == 0) {
    std::cerr << "veltra-backend-sim: cannot listen on " << host << ":" << port << "\n";
    return 1;
  }
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 is shown
  // as [::1].
  std::string shown = address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + host + "]" : host;
  std::printf("veltra-backend-sim listening on %s://%s:%u\n", tls ? "https" : "http", shown.c_str(),
              static_cast<unsigned>(bound));
  // Output to a pipe is buffered and exec() does not return while serving, so without the flush a
  // program waiting for this line to learn the port would not get it.
  std::fflush(stdout);
  return app.exec();
}
