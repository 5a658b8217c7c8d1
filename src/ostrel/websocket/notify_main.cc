// notify: the backend channels of a headless machine (the veltra-notify service).
#include <QCoreApplication>

#include "base/lean_memory.h"
#include "ostrel/websocket/notify_cli.h"

int main(int argc, char** argv) {
  veltra::limit_malloc_arenas();  // before any thread starts
  QCoreApplication app(argc, argv);
  veltra::keep_memory_lean();  // a service that runs for months: start-up pages go once it is up
  return ostrel::notify_command(argc, argv);
}
