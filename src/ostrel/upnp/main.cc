// upnp: keeps the router ports of the ports file open (console command and
// the veltra-upnp system service of headless machines).
#include <QCoreApplication>

#include "ostrel/upnp/cli.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return ostrel::upnp_command(argc, argv);
}
