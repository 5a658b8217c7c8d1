#pragma once
// Memory of the long-running services (notify, the background agent), which
// run for months on small boards.
//
// - lean_malloc(): how malloc keeps memory in a process whose threads sit
//   idle nearly all the time. Call it first thing in main, before any thread
//   starts.
//   - One arena for every thread. Each arena keeps free memory and partly
//     used pages of its own; sharing one lock costs nothing that shows here,
//     while a second arena held 0.2-0.3 MB of private memory for months.
//   - Blocks of 64 kB and more (a dump of every peer, a file read whole) get
//     a mapping of their own, given back when freed. Left to itself, glibc
//     raises that limit each time such a block is freed, so the next ones
//     come from the heap and leave free pages there until the next trim
//     (0.2-0.4 MB at 250 clients).
// - trim_heap(): gives the heap's free memory back to the system (what
//   start-up and the occasional large order freed but malloc keeps).
// - trim_heap_when_due(): trim_heap() once start-up is over (`first_after_s`
//   after the first call) and then every `every_s`; call it as often as
//   convenient from a loop of the process (a clock read when nothing is due).
// - keep_heap_trimmed(): the same from a timer on the calling thread's event
//   loop (a QCoreApplication must exist), for processes whose main thread
//   runs one. The timer fires only when a trim is due.
//
// Linux with glibc; elsewhere these do nothing.

namespace veltra {

void lean_malloc();
void trim_heap();
void trim_heap_when_due(int first_after_s = 30, int every_s = 600);
void keep_heap_trimmed(int first_after_s = 30, int every_s = 600);

}  // namespace veltra
