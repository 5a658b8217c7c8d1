// gtest main with a QApplication for widget tests. They run on the offscreen
// platform unless the environment chooses another one.
#include <QApplication>
#include <QDir>
#include <gtest/gtest.h>

#include "base/log.h"
#include "ostrel/service_stop.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    QString runtime = QDir::tempPath() + "/veltra-gui-test-runtime";
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
  }
  QApplication app(argc, argv);
  veltra::setup_stderr_logging();
  // A test may end while a service it stopped is still being released; the
  // process must not be torn down under that thread.
  return ostrel::exit_after_releases(RUN_ALL_TESTS(), 30.0);
}
