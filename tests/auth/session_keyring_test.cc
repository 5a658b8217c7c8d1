// The saved session against a real Secret Service: gnome-keyring started by
// the test on the private session bus that ctest gives this program.

#include <QProcess>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "auth/session_store.h"
#include "base/files.h"
#include "temp_dir.h"

namespace veltra::session_store {
namespace {

const std::string EMAIL = "ana@example.com";
const std::string TOKEN = "refresco-secreto-de-ana";

class SessionKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs the private session bus that ctest starts (dbus-run-session)";
    set_credential_store_for_testing(nullptr);
    std::filesystem::create_directories(home_ / "data");
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", MODE_0700);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home_.path().string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home_ / "data").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((home_ / "run").string()));
    keyring_.setProcessEnvironment(env);
    keyring_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keyring_.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
    ASSERT_TRUE(keyring_.waitForStarted(10000)) << "gnome-keyring-daemon cannot start";
    // The unlock password on standard input, then end of input (no event
    // loop runs here: flush by hand).
    keyring_.write("clave-del-llavero");
    keyring_.waitForBytesWritten(5000);
    keyring_.closeWriteChannel();
    // Wait for the service's name on the bus before the first use: a client
    // library may keep a failed first look-up for the rest of the process.
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      ready = name_owned();
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ready) << "the Secret Service did not come up: gnome-keyring-daemon "
                       << (keyring_.state() == QProcess::NotRunning
                               ? "ended with " + std::to_string(keyring_.exitCode())
                               : std::string("runs"))
                       << ", said: " << keyring_.readAllStandardOutput().toStdString();
    ASSERT_TRUE(credential_store().usable());
  }

  void TearDown() override { stop_keyring(); }

  void stop_keyring() {
    if (keyring_.state() == QProcess::NotRunning) return;
    keyring_.terminate();  // SIGTERM to its pid
    if (!keyring_.waitForFinished(10000)) {
      keyring_.kill();
      keyring_.waitForFinished(5000);
    }
  }

  static bool name_owned() {
    QProcess ask;
    ask.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
    return ask.waitForFinished(10000) && ask.readAllStandardOutput().contains("boolean true");
  }

  // What the Secret Service holds for the e-mail, asked with another client.
  std::optional<std::string> lookup(const std::string& email) {
    QProcess tool;
    tool.start("secret-tool", {"lookup", "server", SERVICE, "user", QString::fromStdString(email)});
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0) return std::nullopt;
    return tool.readAllStandardOutput().toStdString();
  }

  Json file() { return Json::parse(read_file_or_throw(data_ / FILE)); }

  testing::TempDir home_;
  testing::TempDir dir_;
  std::filesystem::path data_ = dir_ / "datos";
  QProcess keyring_;
};

TEST_F(SessionKeyringTest, TokenLivesInTheSecretServiceAndTheFileHoldsOnlyTheEmail) {
  save(data_, EMAIL, TOKEN);
  EXPECT_EQ(file(), (Json{{"email", EMAIL}, {"refresh", nullptr}}));
  EXPECT_EQ(lookup(EMAIL), TOKEN);
  EXPECT_EQ(*load(data_), (Json{{"email", EMAIL}, {"refresh", TOKEN}}));

  save(data_, EMAIL, "segundo");
  EXPECT_EQ(lookup(EMAIL), "segundo") << "saving again overwrites the entry";

  clear(data_);
  EXPECT_FALSE(std::filesystem::exists(data_ / FILE));
  EXPECT_FALSE(lookup(EMAIL)) << "the entry is deleted too";
  EXPECT_FALSE(load(data_));
}

TEST_F(SessionKeyringTest, EntryDeletedByTheUserMeansNoSession) {
  save(data_, EMAIL, TOKEN);
  QProcess tool;
  tool.start("secret-tool", {"clear", "server", SERVICE, "user", QString::fromStdString(EMAIL)});
  ASSERT_TRUE(tool.waitForFinished(10000));
  EXPECT_FALSE(load(data_));
}

TEST_F(SessionKeyringTest, WorkerThreadsUseTheStore) {
  // The windows save and load from short worker threads.
  std::thread([&] { save(data_, EMAIL, TOKEN); }).join();
  std::optional<Json> loaded;
  std::thread([&] { loaded = load(data_); }).join();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["refresh"], TOKEN);
  EXPECT_EQ(lookup(EMAIL), TOKEN);
}

TEST_F(SessionKeyringTest, StoppedSecretServiceFallsBackToTheFile) {
  stop_keyring();
  EXPECT_FALSE(credential_store().usable());
  save(data_, EMAIL, TOKEN);
  EXPECT_EQ(file(), (Json{{"email", EMAIL}, {"refresh", TOKEN}}));
  EXPECT_EQ(std::filesystem::status(data_ / FILE).permissions() & std::filesystem::perms::all, MODE_0600);
  EXPECT_EQ(*load(data_), (Json{{"email", EMAIL}, {"refresh", TOKEN}}));
}

}  // namespace
}  // namespace veltra::session_store
