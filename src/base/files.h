#pragma once
// File helpers shared by every module. Files that other processes (or other
// threads) read are never written in place: the content goes to a temporary
// sibling which then replaces the target in one rename, so a reader sees the
// old file or the new one, never half of one.
//
// The product runs as root and writes into folders other people may own (a
// QR image into the caller's home, say). The temporary sibling therefore gets
// a name nobody can guess ("<name>.<pid>.<random>.tmp"), is created only if
// nothing of that name exists and never through a link, and everything after
// that happens relative to the folder opened once: a link or file planted
// beside the target is never written through.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltra {

namespace fs = std::filesystem;

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Who a new file belongs to (POSIX user and group ids).
struct FileOwner {
  unsigned uid = 0;
  unsigned gid = 0;
};

struct WriteOptions {
  // Permission bits for the new file (ignored on Windows); nothing keeps the umask's.
  std::optional<fs::perms> mode;
  // Create missing parent folders first.
  bool create_parents = true;
  // Flush the data to disk before the rename (crash safety for files that matter).
  bool sync = true;
  // Hand the file to this owner before it takes its name (a file made for the
  // person who ran sudo, outside the product's folders). Without an owner, a
  // file only its owner may read (a secret) is refused in a folder that other
  // users can write to: they could plant or swap what the product reads back.
  std::optional<FileOwner> owner = std::nullopt;
};

inline constexpr fs::perms MODE_0600 = fs::perms::owner_read | fs::perms::owner_write;
inline constexpr fs::perms MODE_0644 = MODE_0600 | fs::perms::group_read | fs::perms::others_read;
inline constexpr fs::perms MODE_0700 = fs::perms::owner_all;

// Writes `content` to a new temporary sibling and renames it over `path`
// (a link at `path` is replaced, never followed). Writers of the same path
// within one process are serialised. Throws FileError.
void write_file_atomic(const fs::path& path, const std::string& content, const WriteOptions& options = {});

// The same, the file then belonging to `owner` (still with `mode`).
void write_file_owned(const fs::path& path, const std::string& content, FileOwner owner, fs::perms mode = MODE_0600);

// Whether `name` is a temporary sibling of a file named `target` as the
// writer names them ("<target>.<pid>.<random>.tmp", `pid` then set) or as
// older versions did ("<target>.tmp", `pid` 0).
bool is_temp_sibling(std::string_view name, std::string_view target, long* pid = nullptr);

// Removes the temporary siblings of `target` that no running writer owns
// (left by a power cut or a killed process); returns how many went.
size_t sweep_stale_temps(const fs::path& target);
// The same for every file of a folder that holds only the product's own
// files: any name ending in ".tmp" whose writer is gone. A folder that other
// users can write to is left alone. Never throws.
size_t sweep_stale_temps_in(const fs::path& dir);
// Removes the file and every temporary sibling of it, whoever wrote them
// (a half-written copy of a key is still the key). Never throws; true when
// nothing of it is left.
bool remove_with_temps(const fs::path& path);

// Shorthand for key files: atomic, mode 0600.
inline void write_private_file(const fs::path& path, const std::string& content) {
  write_file_atomic(path, content, WriteOptions{MODE_0600});
}

// Reads a whole file as bytes; nothing when it does not exist or cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Reads a whole file; throws FileError with the system's reason when it fails.
std::string read_file_or_throw(const fs::path& path);

// Reads a regular file of at most `max_bytes`, holding no more than that in
// memory. A link, a FIFO, a device or a folder is refused without waiting on
// it (errno EINVAL, ELOOP for a link), a longer file too (errno EFBIG).
// Throws FileError.
std::string read_regular_file(const fs::path& path, size_t max_bytes);

// Creates the directory (and parents); outside Windows the folders it creates
// get mode 0700. A folder that already exists keeps its mode: it may be one
// the product does not own (a data_dir pointed at /var/lib). Returns false on
// failure (never throws).
bool ensure_private_dir(const fs::path& dir);

// Whether users other than the owner may create, rename or delete entries in
// the existing folder (group or others may write). False on Windows and when
// the folder cannot be read.
bool writable_by_others(const fs::path& dir);

// Text shown on a terminal: control characters (C0, DEL, C1 and ESC
// sequences) and bytes that are not UTF-8 become visible escapes ("\x1b"),
// so a name cannot move the cursor, recolour or retitle the terminal.
std::string printable(std::string_view text);

// Trims ASCII white space at both ends.
std::string trim(std::string_view s);

// The first `n` characters of UTF-8 text (never half a character).
std::string utf8_prefix(std::string_view s, size_t n);

}  // namespace veltra
