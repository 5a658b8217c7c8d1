#pragma once
// A private temporary directory removed at the end of the test.

#include <filesystem>
#include <string>

namespace veltra::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes a file below the directory (parents created) and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object (unset = nullptr).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Copies a program to `to` (its folder made when missing), ready to run.
// Written through a descriptor that closes on exec: fs::copy_file's does not,
// so a program another thread starts meanwhile would hold the copy open for
// writing, and running the copy would fail with "Text file busy".
void copy_program(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace veltra::testing
