// veltra-status-floor: the least a console command pays on this stack for
// what `veltra status` asks the interfaces, for veltra-bench to set it beside.
// It loads the libraries such a command needs (Qt Core and Network,
// libcrypto, yaml-cpp), reads one YAML settings file when given, runs one
// `wg show all dump` and prints a line per peer. Nothing of the product is in
// it.
#include <QCoreApplication>
#include <QHostAddress>

#include <openssl/crypto.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "wg_dump.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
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
    QHostAddress address(QString::fromStdString(allowed.substr(0, allowed.find('/'))));
    std::printf("  %-44s %s\n", key.c_str(), address.toString().toStdString().c_str());
    ++peers;
  }
  std::printf("%d peers\n", peers);
  return 0;
}
