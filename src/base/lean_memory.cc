#include "base/lean_memory.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#if defined(__linux__) && defined(__GLIBC__)
#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>
#define VELTRA_LEAN_MEMORY 1
#endif

namespace veltra {

#ifdef VELTRA_LEAN_MEMORY

namespace {

using Range = std::pair<std::uintptr_t, std::uintptr_t>;

long resident_kb() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Mappings that hold pages of their own (Anonymous > 0 in smaps: copies made
// by a write, such as relocations, breakpoints or probes): left alone.
std::vector<Range> modified_mappings() {
  std::vector<Range> out;
  std::ifstream in("/proc/self/smaps");
  Range current{0, 0};
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Anonymous:", 0) == 0) {
      if (std::strtol(line.c_str() + 10, nullptr, 10) > 0) out.push_back(current);
      continue;
    }
    // A mapping's first line: "start-end perms offset dev inode [path]".
    char* end = nullptr;
    std::uintptr_t start = std::strtoull(line.c_str(), &end, 16);
    if (end && *end == '-' && end != line.c_str()) {
      char* after = nullptr;
      std::uintptr_t stop = std::strtoull(end + 1, &after, 16);
      if (after && *after == ' ') current = {start, stop};
    }
  }
  return out;
}

struct Walk {
  std::vector<Range> modified;
  std::uintptr_t page = 4096;
};

bool overlaps(const std::vector<Range>& ranges, std::uintptr_t a, std::uintptr_t b) {
  for (const auto& [s, e] : ranges)
    if (a < e && s < b) return true;
  return false;
}

bool has_text_relocations(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL)) return true;
    }
  }
  return false;
}

// Called by dl_iterate_phdr with the loader's list lock held: no object can be
// unloaded (and its addresses reused) meanwhile. Only whole pages of the
// non-writable loaded segments outside RELRO are dropped: the dynamic loader
// never writes them, so their content is the file's.
int drop_read_only_segments(dl_phdr_info* info, size_t, void* data) {
  auto* walk = static_cast<Walk*>(data);
  if (info->dlpi_name && std::strstr(info->dlpi_name, "linux-vdso")) return 0;
  if (has_text_relocations(info)) return 0;
  std::vector<Range> relro;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO)
      relro.emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_filesz == 0) continue;
    std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    std::uintptr_t end = start + ph.p_filesz;
    start = (start + walk->page - 1) & ~(walk->page - 1);
    end &= ~(walk->page - 1);
    if (end <= start || overlaps(relro, start, end) || overlaps(walk->modified, start, end)) continue;
    madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace

void limit_malloc_arenas() { mallopt(M_ARENA_MAX, 2); }

long release_idle_memory() {
  long before = resident_kb();
  malloc_trim(0);
  Walk walk;
  walk.modified = modified_mappings();
  walk.page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  dl_iterate_phdr(drop_read_only_segments, &walk);
  long after = resident_kb();
  return before > after ? before - after : 0;
}

#else

void limit_malloc_arenas() {}
long release_idle_memory() { return 0; }

#endif

void release_idle_memory_when_due(int first_after_s, int every_s) {
  using Clock = std::chrono::steady_clock;
  static std::mutex mutex;
  static std::optional<Clock::time_point> due;
  std::lock_guard lock(mutex);
  Clock::time_point now = Clock::now();
  if (!due) {
    due = now + std::chrono::seconds(first_after_s);
    return;
  }
  if (now < *due) return;
  release_idle_memory();
  due = now + std::chrono::seconds(every_s);
}

void keep_memory_lean(int first_after_s, int every_s) {
  release_idle_memory_when_due(first_after_s, every_s);
  auto* timer = new QTimer(QCoreApplication::instance());
  QObject::connect(timer, &QTimer::timeout, timer,
                   [first_after_s, every_s] { release_idle_memory_when_due(first_after_s, every_s); });
  // Ticks often enough that a release comes at most ten seconds late.
  timer->start(std::max(1, std::min({first_after_s, every_s, 10})) * 1000);
}

}  // namespace veltra
