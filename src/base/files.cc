#include "base/files.h"

#include "base/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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
}  // namespace

void write_file_atomic(const fs::path& path, const std::string& content, const WriteOptions& o) {
  std::lock_guard lock(g_write_mutex);
  if (o.create_parents && path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw FileError(sys_error(path.parent_path(), say("cannot create", "no se puede crear"), ec.value()));
  }
  fs::path tmp = path;
  tmp += ".tmp";
#ifndef _WIN32
  mode_t mode = o.mode ? static_cast<mode_t>(*o.mode) : 0644;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw FileError(sys_error(tmp, CANNOT_WRITE()));
  // open() honours the umask; the requested mode is what the file must end with.
  if (o.mode) ::fchmod(fd, mode);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = sys_error(tmp, CANNOT_WRITE());
      ::close(fd);
      ::unlink(tmp.c_str());
      throw FileError(e);
    }
    done += static_cast<size_t>(n);
  }
  if (o.sync) ::fsync(fd);
  if (::close(fd) != 0) {
    std::string e = sys_error(tmp, CANNOT_WRITE());
    ::unlink(tmp.c_str());
    throw FileError(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = sys_error(path, CANNOT_REPLACE());
    ::unlink(tmp.c_str());
    throw FileError(e);
  }
  if (o.sync) {
    // The rename itself lives in the directory: without this a power cut
    // right after may bring back the old file (or none), although the caller
    // already went on, maybe told the backend the change was made.
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
#else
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

bool ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
#ifndef _WIN32
  fs::permissions(dir, MODE_0700, fs::perm_options::replace, ec);
  if (ec) return false;
#endif
  return true;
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
