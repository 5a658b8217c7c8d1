#pragma once
// The run lock between the desktop application and the background agent: a
// small JSON file in the data directory naming the process that serves. The
// application always wins (it takes the lock by force); the agent serves only
// while the lock is free or its own. A holder whose process is gone does not
// count, so a crash never keeps the lock; nor does a record written before
// the system started (process ids start again at every boot).
//
// Cooperative: a plain file read and written by both sides, no system locking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"

namespace veltra {

inline constexpr const char* LOCK_FILE = "agent.lock";

class RunLock {
 public:
  static constexpr const char* APP = "app";
  static constexpr const char* SERVICE = "service";

  // Touches nothing on disk.
  explicit RunLock(const std::filesystem::path& data_dir, std::string owner = SERVICE);

  // The holder's record {pid, owner}, or an empty object when the lock is free
  // (file missing, unreadable, not a JSON object, pid not a positive whole
  // number, no such process, or the file last written before the system started).
  Json holder() const;

  // Takes the lock. Without `force`, a "service" lock never takes it from a
  // live holder that is another process. False also when the file cannot be written.
  bool acquire(bool force = false);

  // Gives the lock up if this object holds it; a record written meanwhile by
  // another live process (the application took over) is left alone.
  void release();

  bool mine() const { return mine_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& owner() const { return owner_; }

  // The record as written: {"pid": <pid>, "owner": "<owner>"}.
  static std::string record_text(long long pid, const std::string& owner);

 private:
  std::filesystem::path path_;
  std::string owner_;
  bool mine_ = false;
};

// Acquires on construction (result ignored), releases on destruction.
class RunLockScope {
 public:
  explicit RunLockScope(RunLock& lock, bool force = false) : lock_(lock) { lock_.acquire(force); }
  ~RunLockScope() { lock_.release(); }
  RunLockScope(const RunLockScope&) = delete;
  RunLockScope& operator=(const RunLockScope&) = delete;

 private:
  RunLock& lock_;
};

// When this system started, in seconds since the epoch; nothing when unknown.
std::optional<std::int64_t> system_start_time();

// Whether a process with this id exists (ids of 0 or below never do).
bool _alive(long long pid);

// This process's id.
long long own_pid();

}  // namespace veltra
