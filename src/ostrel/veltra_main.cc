// veltra: the server of a headless machine from the command line.
#include <QCoreApplication>

#include "ostrel/cli.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return ostrel::veltra_command(argc, argv);
}
