#pragma once
// An exclusive advisory lock on a file, held for the object's lifetime, that
// other processes taking the same lock wait for (flock on POSIX, LockFileEx on
// Windows). The file is created (mode 0600) when missing and left in place,
// unless `create` is false: a reader that must leave no file behind then
// holds no lock where no writer ever made one. If it cannot be opened the
// lock is simply not held (held() is false).
// Two objects of one process on the same file also exclude each other, so a
// process must not nest them.

#include <cstdint>
#include <filesystem>

namespace ostrel::wireguard {

class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path, bool create = true);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return handle_ != -1; }

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace ostrel::wireguard
