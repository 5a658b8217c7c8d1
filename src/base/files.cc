#include "base/files.h"

#include "base/messages.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <process.h>
#endif

namespace veltra {

namespace {
std::mutex g_write_mutex;

// "cannot write <path>: <why>" in the messages' language.
std::string sys_error(const fs::path& p, const std::string& what, int error = errno) {
  return what + " " + p.string() + ": " + system_error_text(error);
}

const char* CANNOT_WRITE() { return say("cannot write", "no se puede escribir"); }
const char* CANNOT_REPLACE() { return say("cannot replace", "no se puede reemplazar"); }
const char* CANNOT_READ() { return say("cannot read", "no se puede leer"); }

// 16 hex digits nobody can predict: with the pid they make a temporary name
// that another user cannot plant in advance.
std::string random_hex() {
  static std::mutex m;
  static std::random_device device;
  static std::mt19937_64 engine{(static_cast<std::uint64_t>(device()) << 32) ^ device()};
  std::uint64_t value;
  {
    std::lock_guard lock(m);
    value = engine() ^ (static_cast<std::uint64_t>(device()) << 32 | device());
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

long this_pid() {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

std::string temp_name(const std::string& target) {
  return target + "." + std::to_string(this_pid()) + "." + random_hex() + ".tmp";
}

// Whether the process that wrote a temporary may still be writing it.
bool writer_alive(long pid) {
  if (pid <= 0) return false;
  if (pid == this_pid()) return true;  // a thread of ours may be half-way
#ifdef _WIN32
  return true;  // no cheap check: only the older name is swept there
#else
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

// Removes one directory entry that is not a folder (a link goes, not what it
// points to).
bool remove_entry(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return true;
  if (st.type() == fs::file_type::directory) return false;
  return fs::remove(path, ec) && !ec;
}
}  // namespace

bool is_temp_sibling(std::string_view name, std::string_view target, long* pid) {
  if (pid) *pid = 0;
  if (target.empty() || name.size() <= target.size() || name.substr(0, target.size()) != target) return false;
  std::string_view rest = name.substr(target.size());  // ".tmp" or ".<pid>.<hex>.tmp"
  if (rest == ".tmp") return true;
  if (rest.size() < 4 || rest.substr(rest.size() - 4) != ".tmp" || rest[0] != '.') return false;
  rest = rest.substr(1, rest.size() - 5);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 10 || rest.size() - dot - 1 != 16) return false;
  long value = 0;
  for (char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  for (char c : rest.substr(dot + 1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  if (pid) *pid = value;
  return true;
}

void write_file_atomic(const fs::path& path, const std::string& content, const WriteOptions& o) {
  std::lock_guard lock(g_write_mutex);
  if (o.create_parents && path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw FileError(sys_error(path.parent_path(), say("cannot create", "no se puede crear"), ec.value()));
  }
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") throw FileError(std::string(CANNOT_WRITE()) + " " + path.string() + ": " + say("not a file name", "no es un nombre de archivo"));
#ifndef _WIN32
  const mode_t mode = o.mode ? static_cast<mode_t>(*o.mode) : 0644;
  // The folder is opened once; every later step names entries relative to it,
  // so the folder cannot be swapped under the writer half-way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw FileError(sys_error(dir, say("cannot open folder", "no se puede abrir la carpeta")));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } dir_closer{dfd};
  const bool secret = (mode & 0077) == 0;
  if (secret && !o.owner) {
    struct stat st{};
    if (::fstat(dfd, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)))
      throw FileError(std::string(say("refusing to keep a private file in ", "no se guarda un archivo privado en ")) +
                      dir.string() +
                      say(": other users can write to that folder (make it 0700 or choose another one)",
                          ": otros usuarios pueden escribir en esa carpeta (ponla en 0700 o elige otra)"));
  }
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = temp_name(name);
    // Exclusive and never through a link: whatever is planted beside the
    // target, this creates a new file or fails.
    fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw FileError(sys_error(dir / tmp, CANNOT_WRITE()));
  auto fail = [&](const fs::path& what, const char* verb) {
    std::string e = sys_error(what, verb);
    if (fd >= 0) ::close(fd);
    ::unlinkat(dfd, tmp.c_str(), 0);
    throw FileError(e);
  };
  // open() honours the umask; the requested mode is what the file must end
  // with. The owner changes before the mode so that the mode is not cleared.
  if (o.owner && ::fchown(fd, static_cast<uid_t>(o.owner->uid), static_cast<gid_t>(o.owner->gid)) != 0)
    fail(dir / tmp, say("cannot give away", "no se puede ceder"));
  if (::fchmod(fd, mode) != 0) fail(dir / tmp, say("cannot set the mode of", "no se pueden fijar los permisos de"));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(dir / tmp, CANNOT_WRITE());
    }
    done += static_cast<size_t>(n);
  }
  if (o.sync && ::fsync(fd) != 0) fail(dir / tmp, CANNOT_WRITE());
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail(dir / tmp, CANNOT_WRITE());
  // rename replaces the entry itself: a link planted at the target's name is
  // replaced, never followed.
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) fail(path, CANNOT_REPLACE());
  // The rename itself lives in the directory: without this a power cut right
  // after may bring back the old file (or none), although the caller already
  // went on, maybe told the backend the change was made.
  if (o.sync) ::fsync(dfd);
#else
  (void)o.owner;
  const fs::path tmp = dir / temp_name(name);
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw FileError(std::string(CANNOT_WRITE()) + " " + tmp.string());
    f << content;
    f.flush();
    if (!f) throw FileError(std::string(CANNOT_WRITE()) + " " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw FileError(sys_error(path, CANNOT_REPLACE(), ec.value()));
  }
#endif
}

void write_file_owned(const fs::path& path, const std::string& content, FileOwner owner, fs::perms mode) {
  WriteOptions options;
  options.mode = mode;
  options.create_parents = false;  // folders made for someone else would be root's
  options.owner = owner;
  write_file_atomic(path, content, options);
}

size_t sweep_stale_temps(const fs::path& target) {
  const std::string name = target.filename().string();
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    long pid = 0;
    if (!is_temp_sibling(it->path().filename().string(), name, &pid) || writer_alive(pid)) continue;
    if (remove_entry(it->path())) ++removed;
  }
  return removed;
}

size_t sweep_stale_temps_in(const fs::path& dir) {
  // A folder others can write to is not the product's alone (a data_dir
  // pointed at /tmp): their files there are not ours to remove.
  if (writable_by_others(dir)) return 0;
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (entry.size() <= 4 || entry.compare(entry.size() - 4, 4, ".tmp") != 0) continue;
    // "<target>.<pid>.<random>.tmp" of a writer that still runs stays; an
    // older "<target>.tmp" has no writer to wait for.
    std::string_view stem(entry);
    stem.remove_suffix(4);
    long pid = 0;
    size_t dot = stem.rfind('.');
    if (dot != std::string_view::npos) {
      size_t dot2 = stem.substr(0, dot).rfind('.');
      if (dot2 != std::string_view::npos && is_temp_sibling(entry, stem.substr(0, dot2), &pid) && writer_alive(pid))
        continue;
    }
    if (remove_entry(it->path())) ++removed;
  }
  return removed;
}

bool remove_with_temps(const fs::path& path) {
  const std::string name = path.filename().string();
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  bool all = remove_entry(path);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_temp_sibling(it->path().filename().string(), name)) all = remove_entry(it->path()) && all;
  return all;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;  // opens fine, reads as empty
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

std::string read_file_or_throw(const fs::path& path) {
  errno = 0;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    errno = EISDIR;  // a folder opens fine and reads as empty: not a file's content
    throw FileError(sys_error(path, CANNOT_READ()));
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) throw FileError(sys_error(path, CANNOT_READ()));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) throw FileError(sys_error(path, CANNOT_READ()));
  return ss.str();
}

std::string read_regular_file(const fs::path& path, size_t max_bytes) {
  const char* not_regular = say("not a regular file", "no es un archivo normal");
  const char* too_long = say("longer than", "mide mas de");
#ifndef _WIN32
  // No link followed, and a FIFO does not block the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw FileError(sys_error(path, CANNOT_READ()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileError(sys_error(path, CANNOT_READ()));
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    throw FileError(path.string() + ": " + not_regular);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(sys_error(path, CANNOT_READ()));
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      errno = EFBIG;
      throw FileError(path.string() + ": " + too_long + " " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
#else
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) {
    errno = ENOENT;
    throw FileError(sys_error(path, CANNOT_READ()));
  }
  if (!fs::is_regular_file(status)) {
    errno = EINVAL;
    throw FileError(path.string() + ": " + not_regular);
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) throw FileError(sys_error(path, CANNOT_READ()));
  std::string out(max_bytes + 1, '\0');
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(f.gcount()));
  if (out.size() > max_bytes) {
    errno = EFBIG;
    throw FileError(path.string() + ": " + too_long + " " + std::to_string(max_bytes) + " bytes");
  }
  return out;
#endif
}

bool ensure_private_dir(const fs::path& dir) {
  // The folders missing now, outermost first: only they are the product's to close.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p, ec)) || p == p.root_path()) break;
    missing.insert(missing.begin(), p);
    if (!p.has_parent_path() || p.parent_path() == p) break;
  }
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
#ifndef _WIN32
  for (const auto& p : missing) {
    fs::permissions(p, MODE_0700, fs::perm_options::replace, ec);
    if (ec) return false;
  }
#endif
  return true;
}

bool writable_by_others(const fs::path& dir) {
#ifdef _WIN32
  (void)dir;
  return false;
#else
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
#endif
}

std::string printable(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  auto escape = [](std::string& out, unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";  // so that an escape shown cannot be confused with one typed
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      escape(out, c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A whole, shortest-form UTF-8 sequence stays; C1 controls (U+0080 to
    // U+009F, which some terminals obey like ESC) and broken bytes do not.
    size_t len = c >= 0xf5 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    bool whole = len > 0 && i + len <= text.size();
    for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    if (whole && len == 3 && c == 0xe0 && static_cast<unsigned char>(text[i + 1]) < 0xa0) whole = false;
    if (whole && len == 4 && c == 0xf0 && static_cast<unsigned char>(text[i + 1]) < 0x90) whole = false;
    if (whole && len == 4 && c == 0xf4 && static_cast<unsigned char>(text[i + 1]) > 0x8f) whole = false;
    if (whole && len == 3 && c == 0xed && static_cast<unsigned char>(text[i + 1]) > 0x9f) whole = false;
    if (whole && len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) whole = false;
    if (!whole) {
      escape(out, c);
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string utf8_prefix(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // a byte that does not continue a sequence starts a character
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

}  // namespace veltra
