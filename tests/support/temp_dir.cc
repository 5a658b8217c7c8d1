/*
 * Gives tests a scratch directory, a temporary change to one environment variable and a runnable
 * copy of a program. The first two act in their constructors and are undone in their destructors,
 * so scope decides when the old state returns.
 */
#include "temp_dir.h"

#include "base/files.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace veltra::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "veltra-test-XXXXXX").string();
  // mkdtemp writes the final name over the X characters in this buffer, so tmpl is the real
  // directory only after the call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before the change, since getenv's pointer need not survive setenv or
  // unsetenv.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

void copy_program(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto bytes = read_file(from);
  if (!bytes) throw std::runtime_error("cannot read " + from.string());
  namespace fs = std::filesystem;
  write_file_atomic(to, *bytes,
                    WriteOptions{fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec});
}

}  // namespace veltra::testing
