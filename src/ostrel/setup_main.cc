// veltra-setup: links this machine to the user's account as its VPN server.
#include <QCoreApplication>

#include "ostrel/setup_cli.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return ostrel::setup_command(argc, argv);
}
