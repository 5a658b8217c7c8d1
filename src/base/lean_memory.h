#pragma once
// Resident memory of the long-running services (notify, the background
// agent), which run for months on small boards. Most of what they hold after
// start-up is not their data but pages of the shared libraries that loading,
// linking and initialising touched once (two HTTP stacks, Qt, OpenSSL, ICU),
// plus heap freed after start-up that malloc keeps.
//
// - limit_malloc_arenas(): at most two malloc arenas, however many threads
//   run; call it first thing in main, before any thread starts.
// - release_idle_memory(): gives free heap back to the system and drops this
//   process's mapping of the read-only pages of its program and libraries;
//   the pages that are used again come back from the page cache at the next
//   touch (identical content: they were never written). Never touches
//   writable, relocated or otherwise modified pages. Returns the kB of
//   resident memory it released (0 where not supported).
// - release_idle_memory_when_due(): release_idle_memory() once start-up is
//   over (`first_after_s` after the first call) and then every `every_s`;
//   call it as often as convenient from a loop of the process (a clock read
//   when nothing is due).
// - keep_memory_lean(): the same from a timer on the calling thread's event
//   loop (a QCoreApplication must exist), for processes whose main thread
//   runs one.
//
// Linux with glibc; elsewhere these do nothing.

namespace veltra {

void limit_malloc_arenas();
long release_idle_memory();
void release_idle_memory_when_due(int first_after_s = 30, int every_s = 600);
void keep_memory_lean(int first_after_s = 30, int every_s = 600);

}  // namespace veltra
