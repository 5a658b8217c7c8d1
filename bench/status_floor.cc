// veltra-status-floor: the least a console command pays on this stack for
// what `veltra status` asks the interfaces, for veltra-bench to set it beside.
// It loads the libraries such a command needs (Qt Core and Network,
// libcrypto, yaml-cpp), reads one YAML settings file when given, runs one
// `wg show all dump` and prints a line per peer. Nothing of the product is in
// it.
#include <QCoreApplication>
#include <QHostAddress>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <sstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc > 1) {
    YAML::Node settings = YAML::LoadFile(argv[1]);
    std::printf("%zu settings\n", settings.size());
  }
  std::printf("%s\n", OpenSSL_version(OPENSSL_VERSION));
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* wg[] = {const_cast<char*>("wg"), const_cast<char*>("show"), const_cast<char*>("all"),
                const_cast<char*>("dump"), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "wg", &actions, nullptr, wg, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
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
