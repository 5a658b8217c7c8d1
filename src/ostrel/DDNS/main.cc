// DDNS: keeps a dynv6 host name on the router's WAN address.
#include <QCoreApplication>

#include "ostrel/DDNS/ddns.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return ostrel::ddns_command(argc, argv);
}
