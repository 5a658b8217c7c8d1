// notify: the backend channels of a headless machine (the veltra-notify service).
#include <QCoreApplication>

#include "base/lean_memory.h"
#include "ostrel/websocket/notify_cli.h"

int main(int argc, char** argv) {
  veltra::lean_malloc();  // before any thread starts
  QCoreApplication app(argc, argv);
  veltra::keep_heap_trimmed();  // a service that runs for months: the heap start-up freed goes back
  return ostrel::notify_command(argc, argv);
}
