// Giving back start-up memory must leave the process working: code, constant
// data, virtual tables and relocated pointers of the program and of its
// libraries (C++ runtime, Qt, OpenSSL) are what it drops or must not drop.
#include "base/lean_memory.h"

#include <QDateTime>
#include <QString>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "base/json.h"
#include "base/token_cipher.h"

namespace veltra {
namespace {

// Touches every library the way the services do; the same answers before and after.
std::string work() {
  std::ostringstream out;
  out << std::regex_replace(std::string("peer-17 peer-4"), std::regex("peer-([0-9]+)"), "<$1>");
  out << QString::fromUtf8("año ĉu").toUpper().toStdString();
  out << QDateTime::fromSecsSinceEpoch(86400 * 365, Qt::UTC).toString(Qt::ISODate).toStdString();
  out << parse_json(R"({"b": [1, 2.5, "x"], "a": {"c": null}})").dump();
  out << decrypt_text("clave", encrypt_text("clave", "secreto")).value_or("?");
  return out.str();
}

TEST(LeanMemory, ReleasingStartUpPagesLeavesTheProcessWorking) {
  std::string before = work();
  EXPECT_EQ(before, R"(<17> <4>AÑO ĈU1971-01-01T00:00:00Z{"b":[1,2.5,"x"],"a":{"c":null}}secreto)");
  long released = release_idle_memory();
#if defined(__linux__) && defined(__GLIBC__)
  EXPECT_GT(released, 0) << "the pages just touched are resident";
#endif
  EXPECT_EQ(work(), before);
  release_idle_memory();  // again, with the pages touched once more
  EXPECT_EQ(work(), before);
}

}  // namespace
}  // namespace veltra
