// veltra-status-floor: the least a console command pays on this stack for
// what `veltra status` asks the interfaces, for veltra-bench to set it beside.
// It loads the libraries such a command needs (Qt Core and Network,
// libcrypto, yaml-cpp), reads one YAML settings file when given, runs one
// `wg show all dump` and prints a line per peer. Nothing of the product is in
// it.
//
// Built a second time without Qt (veltra-status-floor-noqt: the addresses
// read with inet_pton instead), it shows what the same work costs when no Qt
// library is loaded: how near `wg show` a console command could come only
// if it left Qt out.
#ifdef FLOOR_WITH_QT
#include <QCoreApplication>
#include <QHostAddress>
#else
#include <arpa/inet.h>
#endif

#include <openssl/crypto.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "wg_dump.h"

namespace {

// The peer's first allowed address, in its canonical text.
std::string address_text(const std::string& allowed) {
  const std::string text = allowed.substr(0, allowed.find('/'));
#ifdef FLOOR_WITH_QT
  return QHostAddress(QString::fromStdString(text)).toString().toStdString();
#else
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (inet_pton(family, text.c_str(), bytes) != 1 || !inet_ntop(family, bytes, out, sizeof out)) return "";
  return out;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef FLOOR_WITH_QT
  QCoreApplication app(argc, argv);
#endif
  if (argc > 1) {
    YAML::Node settings = YAML::LoadFile(argv[1]);
    std::printf("%zu settings\n", settings.size());
  }
  std::printf("%s\n", OpenSSL_version(OPENSSL_VERSION));
  const auto dump = bench::wg_show_all_dump();
  if (!dump) return 1;
  const std::string& text = *dump;
  std::istringstream lines(text);
  int peers = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string iface, key, psk, endpoint, allowed;
    fields >> iface >> key >> psk >> endpoint >> allowed;
    if (allowed.empty()) continue;
    std::printf("  %-44s %s\n", key.c_str(), address_text(allowed).c_str());
    ++peers;
  }
  std::printf("%d peers\n", peers);
  return 0;
}
