// gtest main with a QCoreApplication, so that code using Qt event loops
// (services, sockets) can run in tests.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "base/log.h"
#include "ostrel/service_stop.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  veltra::setup_stderr_logging();
  // A test may end while a service it stopped is still being released; the
  // process must not be torn down under that thread.
  return ostrel::exit_after_releases(RUN_ALL_TESTS(), 30.0);
}
