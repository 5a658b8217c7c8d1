// gtest main with a QCoreApplication, so that code using Qt event loops
// (services, sockets) can run in tests.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "base/log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  veltra::setup_stderr_logging();
  return RUN_ALL_TESTS();
}
