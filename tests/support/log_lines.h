#pragma once
// Collects the log messages written while the object lives; the handler that
// was installed before keeps running, so the lines still reach standard error.
//
//   veltra::testing::LogLines log;
//   ...
//   EXPECT_TRUE(log.contains("conexion cerrada: 1006"));

#include <QString>
#include <QtGlobal>
#include <mutex>
#include <string>
#include <vector>

namespace veltra::testing {

class LogLines {
 public:
  LogLines() {
    std::lock_guard lock(mutex());
    current() = this;
    previous() = qInstallMessageHandler(&LogLines::handler);
  }
  ~LogLines() {
    qInstallMessageHandler(previous());
    std::lock_guard lock(mutex());
    current() = nullptr;
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // "<LEVEL> <message>" per line, LEVEL as the log file writes it.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex());
    return lines_;
  }
  bool contains(const std::string& text) const {
    for (const auto& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
      std::lock_guard lock(mutex());
      if (current()) {
        const char* level = type == QtDebugMsg ? "DEBUG" : type == QtInfoMsg ? "INFO" : type == QtWarningMsg ? "WARNING" : "ERROR";
        current()->lines_.push_back(std::string(level) + " " + message.toStdString());
      }
    }
    if (previous()) previous()(type, context, message);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static LogLines*& current() {
    static LogLines* c = nullptr;
    return c;
  }
  static QtMessageHandler& previous() {
    static QtMessageHandler p = nullptr;
    return p;
  }

  std::vector<std::string> lines_;
};

}  // namespace veltra::testing
