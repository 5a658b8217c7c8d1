#pragma once
// The bare floors' one question to the interfaces: `wg show all dump`,
// started with posix_spawn, its output read to the end. Nothing of the
// product's own process handling is in it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

extern char** environ;

namespace bench {

// Its output, or nothing when it could not run or did not exit with 0.
inline std::optional<std::string> wg_show_all_dump() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>("wg"), const_cast<char*>("show"), const_cast<char*>("all"),
                  const_cast<char*>("dump"), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "wg", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return text;
}

}  // namespace bench
