#pragma once
// What the window tests share: the product's texts as the widgets show them,
// and waiting for a condition while the event loop runs.

#include <QString>
#include <QTest>

#include <functional>
#include <map>
#include <string>

#include "i18n.h"

namespace veltra::ui {

inline QString tr_(const std::string& key, const std::map<std::string, std::string>& variables = {}) {
  return QString::fromStdString(t(key, variables));
}

inline bool eventually(const std::function<bool()>& condition, int ms = 20000) {
  return QTest::qWaitFor(condition, ms);
}

}  // namespace veltra::ui
