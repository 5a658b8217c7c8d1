#pragma once
// File helpers shared by every module. Files that other processes (or other
// threads) read are never written in place: the content goes to a ".tmp"
// sibling which then replaces the target in one rename, so a reader sees the
// old file or the new one, never half of one.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace veltra {

namespace fs = std::filesystem;

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WriteOptions {
  // Permission bits for the new file (ignored on Windows); nothing keeps the umask's.
  std::optional<fs::perms> mode;
  // Create missing parent folders first.
  bool create_parents = true;
  // Flush the data to disk before the rename (crash safety for files that matter).
  bool sync = true;
};

inline constexpr fs::perms MODE_0600 = fs::perms::owner_read | fs::perms::owner_write;
inline constexpr fs::perms MODE_0644 = MODE_0600 | fs::perms::group_read | fs::perms::others_read;
inline constexpr fs::perms MODE_0700 = fs::perms::owner_all;

// Writes `content` to "<path>.tmp" and renames it over `path`. Writers of the
// same path within one process are serialised. Throws FileError.
void write_file_atomic(const fs::path& path, const std::string& content, const WriteOptions& options = {});

// Shorthand for key files: atomic, mode 0600.
inline void write_private_file(const fs::path& path, const std::string& content) {
  write_file_atomic(path, content, WriteOptions{MODE_0600});
}

// Reads a whole file as bytes; nothing when it does not exist or cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Reads a whole file; throws FileError with the system's reason when it fails.
std::string read_file_or_throw(const fs::path& path);

// Creates the directory (and parents) and, outside Windows, sets mode 0700.
// Returns false on failure (never throws).
bool ensure_private_dir(const fs::path& dir);

// Trims ASCII white space at both ends.
std::string trim(std::string_view s);

// The first `n` characters of UTF-8 text (never half a character).
std::string utf8_prefix(std::string_view s, size_t n);

}  // namespace veltra
