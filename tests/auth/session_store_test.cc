// The saved session: session.json and the credential store, with a store that
// works, one that refuses, and none; and the platform's store when no Secret
// Service can be reached (the file fallback).

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "auth/session_store.h"
#include "base/files.h"
#include "temp_dir.h"

namespace veltra::session_store {
namespace {

const std::string EMAIL = "ana@example.com";
const std::string TOKEN = "refresco-secreto-1";

// A credential store in memory; it can be made unusable or failing.
class MemoryStore : public CredentialStore {
 public:
  // The three switches are independent: an unusable store says so through usable(), while a
  // failing one still claims to be usable and then throws. save and load have to cope with both.
  bool is_usable = true;
  bool writes_fail = false;
  bool reads_fail = false;
  // Keyed by service and account together, so writing again for the same pair replaces the secret
  // instead of adding a second entry.
  std::map<std::pair<std::string, std::string>, std::string> entries;

  bool usable() override { return is_usable; }
  void write(const std::string& service, const std::string& account, const std::string& secret) override {
    // Throws before the map is touched, so a refused write leaves no entry behind. The fallback
    // test relies on this when it expects entries to be empty.
    if (writes_fail) throw std::runtime_error("escritura rechazada");
    entries[{service, account}] = secret;
  }
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    // A failing read throws, while a missing entry gives nullopt two lines below; load must turn
    // both into no session.
    if (reads_fail) throw std::runtime_error("lectura rechazada");
    auto it = entries.find({service, account});
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void remove(const std::string& service, const std::string& account) override { entries.erase({service, account}); }
};

class SessionStoreTest : public ::testing::Test {
 protected:
  // Installs a plain pointer to a member of the fixture. TearDown takes it out again before store_
  // is destroyed; otherwise the session code would keep a dangling pointer into the next test.
  void SetUp() override { set_credential_store_for_testing(&store_); }
  void TearDown() override { set_credential_store_for_testing(nullptr); }

  // Reads the file directly instead of through load, which would fill in the token from the store
  // and hide what is really on disk.
  Json file() { return Json::parse(read_file_or_throw(data_ / FILE)); }

  testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::filesystem::path data_ = dir_ / "datos";
  MemoryStore store_;
};

TEST_F(SessionStoreTest, UsableStoreKeepsTheTokenAndTheFileOnlyTheEmail) {
  save(data_, EMAIL, TOKEN);
  // Comparing the dumped text pins the explicit null: the key stays in the file even when the
  // token lives in the store.
  EXPECT_EQ(file().dump(), R"({"email":"ana@example.com","refresh":null})");
  EXPECT_EQ((store_.entries[{SERVICE, EMAIL}]), TOKEN);
  // load joins the two halves: the email comes from the file and serves as the account name for
  // looking up the token.
  EXPECT_EQ(*load(data_), (Json{{"email", EMAIL}, {"refresh", TOKEN}}));
  EXPECT_EQ(std::filesystem::status(data_ / FILE).permissions() & std::filesystem::perms::all, MODE_0600);
  EXPECT_EQ(std::filesystem::status(data_).permissions() & std::filesystem::perms::all, MODE_0700)
      << "a data directory made here is limited to its owner";

  // The entry deleted behind our back: nothing to resume.
  store_.entries.clear();
  EXPECT_FALSE(load(data_));

  save(data_, EMAIL, TOKEN);
  clear(data_);
  EXPECT_FALSE(std::filesystem::exists(data_ / FILE));
  EXPECT_TRUE(store_.entries.empty());
  EXPECT_FALSE(load(data_));
}

TEST_F(SessionStoreTest, WithoutAStoreTheFileHoldsTheToken) {
  struct Case {
    const char* name;
    bool usable;
    bool writes_fail;
  };
  // Two routes to the same fallback: the store reports itself unusable, or it claims to be usable
  // and the write throws. In the second the exception stays inside save, and the token goes to the
  // file.
  for (const Case& c : {Case{"no store", false, false}, Case{"store refuses the write", true, true}}) {
    SCOPED_TRACE(c.name);
    store_.is_usable = c.usable;
    store_.writes_fail = c.writes_fail;
    save(data_, EMAIL, TOKEN);
    EXPECT_EQ(file(), (Json{{"email", EMAIL}, {"refresh", TOKEN}}));
    EXPECT_EQ(std::filesystem::status(data_ / FILE).permissions() & std::filesystem::perms::all, MODE_0600);
    EXPECT_TRUE(store_.entries.empty());
    EXPECT_EQ(*load(data_), (Json{{"email", EMAIL}, {"refresh", TOKEN}}));
    clear(data_);
    EXPECT_FALSE(load(data_));
  }
}

TEST_F(SessionStoreTest, SavingAgainReplacesTheWholeFile) {
  store_.is_usable = false;
  save(data_, "otro@example.com", "viejo");
  store_.is_usable = true;
  save(data_, EMAIL, TOKEN);
  EXPECT_EQ(file(), (Json{{"email", EMAIL}, {"refresh", nullptr}})) << "no token left in the file";
}

TEST_F(SessionStoreTest, UnusableFilesGiveNoSession) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Both accounts are seeded so that a lookup with the right email or with an empty one would
  // succeed. A load without a session therefore means that the file itself was rejected, not that
  // the token was missing.
  store_.entries[{SERVICE, EMAIL}] = TOKEN;
  store_.entries[{SERVICE, ""}] = TOKEN;
  std::vector<Case> cases = {
      {"not JSON", "{email: ana"},
      {"empty email", R"({"email": "", "refresh": "t"})"},
      {"no email", R"({"refresh": "t"})"},
      {"email not text", R"({"email": 7, "refresh": "t"})"},
      {"a list", R"(["ana@example.com", "t"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("datos/session.json", c.content);
    EXPECT_FALSE(load(data_));
  }
  std::filesystem::remove(data_ / FILE);
  EXPECT_FALSE(load(data_)) << "no file";

  // The token from the store when the file has none; a store that fails gives none.
  dir_.write("datos/session.json", R"({"email": "ana@example.com", "refresh": ""})");
  // An empty refresh string counts as no token, just like null, so the store is asked.
  EXPECT_EQ((*load(data_))["refresh"], TOKEN);
  store_.reads_fail = true;
  EXPECT_FALSE(load(data_));
  // Reset so that the last check fails for one reason only, the unusable store.
  store_.reads_fail = false;
  store_.is_usable = false;
  EXPECT_FALSE(load(data_));
}

TEST_F(SessionStoreTest, ClearWithoutTheFileLeavesTheEntryUntilTheNextSave) {
  save(data_, EMAIL, TOKEN);
  std::filesystem::remove(data_ / FILE);
  // clear learns the account from the file, so with the file gone it cannot tell which entry to
  // erase. The next save for the same email overwrites the stale token.
  clear(data_);
  EXPECT_EQ((store_.entries[{SERVICE, EMAIL}]), TOKEN) << "its account name cannot be known";
  save(data_, EMAIL, "nuevo");
  EXPECT_EQ((store_.entries[{SERVICE, EMAIL}]), "nuevo");

  // A damaged file is left alone (clear never fails).
  dir_.write("datos/session.json", "{roto");
  EXPECT_NO_THROW(clear(data_));
  EXPECT_TRUE(std::filesystem::exists(data_ / FILE));
}

TEST_F(SessionStoreTest, FileThatCannotBeWrittenReachesTheCaller) {
  dir_.write("plano", "no soy un directorio");
  // A regular file stands where the data directory should be, so nothing can be created below it.
  // Unlike a refusing store, this has no fallback left and must not be swallowed.
  EXPECT_ANY_THROW(save(dir_ / "plano", EMAIL, TOKEN));
}

// The platform's store with no session bus to reach: not usable, so the
// session goes to the file and comes back from it.
TEST(SessionStorePlatform, UnreachableSecretServiceFallsBackToTheFile) {
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltra-test-bus");
  testing::ScopedEnv display("DISPLAY", nullptr);
  // With no test store installed, credential_store() returns the platform's own one, which is what
  // this test is about.
  set_credential_store_for_testing(nullptr);
  testing::TempDir dir;
  EXPECT_FALSE(credential_store().usable());
  save(dir.path(), EMAIL, TOKEN);
  EXPECT_EQ(Json::parse(read_file_or_throw(dir / FILE)), (Json{{"email", EMAIL}, {"refresh", TOKEN}}));
  EXPECT_EQ(*load(dir.path()), (Json{{"email", EMAIL}, {"refresh", TOKEN}}));
  clear(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / FILE));
}

}  // namespace
}  // namespace veltra::session_store
