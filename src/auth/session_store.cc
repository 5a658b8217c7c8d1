#include "auth/session_store.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/files.h"
#include "base/log.h"
#include "platform_utils.h"

VELTRA_LOGGER(lc_session, "session")

namespace veltra::session_store {

namespace {

// A store that does not answer within this time counts as no store.
constexpr std::chrono::seconds JOB_LIMIT{10};
// The entry read to find out whether the store works at all.
constexpr const char* PROBE_ACCOUNT = "__veltra_probe__";

struct JobResult {
  QKeychain::Error error = QKeychain::OtherError;
  std::string message;
  std::string secret;
};

// Every keychain job runs on one thread of its own with an event loop, so the
// store answers whichever thread asks (the GUI thread or a short worker) and
// its jobs never depend on the caller's event loop.
class KeychainThread {
 public:
  KeychainThread() {
    thread_.setObjectName("keychain");
    thread_.start();
    context_.moveToThread(&thread_);
  }
  ~KeychainThread() {
    thread_.quit();
    thread_.wait();
  }

  // Starts the job made by `make` on the keychain thread and waits for its end.
  JobResult run(std::function<QKeychain::Job*()> make) {
    auto promise = std::make_shared<std::promise<JobResult>>();
    std::future<JobResult> future = promise->get_future();
    bool posted = QMetaObject::invokeMethod(&context_, [make, promise] {
      QKeychain::Job* job = make();
      job->setAutoDelete(true);
      QObject::connect(job, &QKeychain::Job::finished, job, [promise](QKeychain::Job* done) {
        JobResult result;
        result.error = done->error();
        result.message = done->errorString().toStdString();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done)) result.secret = read->textData().toStdString();
        promise->set_value(std::move(result));
      });
      job->start();
    });
    if (!posted) throw std::runtime_error("keychain thread not running");
    if (future.wait_for(JOB_LIMIT) != std::future_status::ready)
      throw std::runtime_error("the credential store did not answer");
    return future.get();
  }

 private:
  QThread thread_;
  QObject context_;
};

class SystemCredentialStore : public CredentialStore {
 public:
  bool usable() override {
    try {
      // Reading an entry that does not exist works on a real store and fails
      // on one that cannot be reached or only refuses.
      JobResult r = run_read(SERVICE, PROBE_ACCOUNT);
      return r.error == QKeychain::NoError || r.error == QKeychain::EntryNotFound;
    } catch (const std::exception&) {
      return false;
    }
  }

  void write(const std::string& service, const std::string& account, const std::string& secret) override {
    JobResult r = thread().run([=] {
      auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service));
      job->setKey(QString::fromStdString(account));
      job->setTextData(QString::fromStdString(secret));
      return job;
    });
    if (r.error != QKeychain::NoError) throw std::runtime_error(r.message);
  }

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    JobResult r = run_read(service, account);
    if (r.error == QKeychain::EntryNotFound) return std::nullopt;
    if (r.error != QKeychain::NoError) throw std::runtime_error(r.message);
    return r.secret;
  }

  void remove(const std::string& service, const std::string& account) override {
    JobResult r = thread().run([=] {
      auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(service));
      job->setKey(QString::fromStdString(account));
      return job;
    });
    if (r.error != QKeychain::NoError && r.error != QKeychain::EntryNotFound) throw std::runtime_error(r.message);
  }

 private:
  JobResult run_read(const std::string& service, const std::string& account) {
    return thread().run([=] {
      auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service));
      job->setKey(QString::fromStdString(account));
      return job;
    });
  }

  KeychainThread& thread() {
    // Jobs need Qt's event machinery: without an application object there is no store.
    if (!QCoreApplication::instance()) throw std::runtime_error("no Qt application");
    std::lock_guard lock(mutex_);
    if (!thread_) thread_ = std::make_unique<KeychainThread>();
    return *thread_;
  }

  std::mutex mutex_;
  std::unique_ptr<KeychainThread> thread_;
};

std::mutex g_store_mutex;
CredentialStore* g_test_store = nullptr;

// Reading and writing session.json; the store is asked at most once per call.
struct StoreCall {
  CredentialStore& store = credential_store();
  std::optional<bool> usable_;
  bool usable() {
    if (!usable_) usable_ = store.usable();
    return *usable_;
  }
};

std::string text_member(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key) || !map[key].is_string()) return {};
  return map[key].get<std::string>();
}

}  // namespace

CredentialStore& credential_store() {
  static SystemCredentialStore system_store;
  std::lock_guard lock(g_store_mutex);
  return g_test_store ? *g_test_store : system_store;
}

void set_credential_store_for_testing(CredentialStore* store) {
  std::lock_guard lock(g_store_mutex);
  g_test_store = store;
}

void save(const std::filesystem::path& data_dir, const std::string& email, const std::string& refresh) {
  std::error_code ec;
  if (!std::filesystem::is_directory(data_dir, ec)) {
    std::filesystem::create_directories(data_dir);  // errors reach the caller
    restrict_dir_to_admins(data_dir);
  }
  StoreCall call;
  bool in_store = false;
  if (call.usable()) {
    try {
      call.store.write(SERVICE, email, refresh);
      in_store = true;
    } catch (const std::exception& e) {
      log_warning(lc_session(), "keyring no disponible (%s); se guarda en fichero", e.what());
    }
  }
  Json file = Json{{"email", email}, {"refresh", in_store ? Json() : Json(refresh)}};
  // Written whole and renamed into place with mode 0600 from the start: the
  // token is never readable by others, not even for a moment.
  write_private_file(data_dir / FILE, file.dump(2) + "\n");
}

std::optional<Json> load(const std::filesystem::path& data_dir) {
  std::optional<std::string> content = read_file(data_dir / FILE);
  if (!content) return std::nullopt;
  Json file = Json::parse(*content, nullptr, false);
  if (file.is_discarded()) return std::nullopt;
  std::string email = text_member(file, "email");
  if (email.empty()) return std::nullopt;
  std::string token = text_member(file, "refresh");
  if (token.empty()) {
    StoreCall call;
    if (call.usable()) {
      try {
        token = call.store.read(SERVICE, email).value_or("");
      } catch (const std::exception&) {
        token.clear();
      }
    }
  }
  if (token.empty()) return std::nullopt;
  return Json{{"email", email}, {"refresh", token}};
}

void clear(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / FILE;
  std::string email;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    try {
      Json file = Json::parse(read_file_or_throw(path));
      email = text_member(file, "email");
      remove_with_temps(path);  // with any half-written copy of the token
    } catch (const std::exception&) {
      // A damaged file stays; its e-mail cannot be known.
    }
  }
  if (email.empty()) return;
  try {
    StoreCall call;
    if (call.usable()) call.store.remove(SERVICE, email);
  } catch (const std::exception&) {
  }
}

}  // namespace veltra::session_store
