// notify: the backend channels of a headless machine (the veltra-notify service).
#include <QCoreApplication>

#include "ostrel/websocket/notify_cli.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return ostrel::notify_command(argc, argv);
}
