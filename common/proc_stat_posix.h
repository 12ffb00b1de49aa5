#pragma once
// A process's or thread's /proc stat file, read without streams or allocation but for the name:
// the kill reads one for every process on the machine at every walk. Linux only (used by the
// _posix.cpp files of the process facilities).
#include <cstdint>
#include <optional>
#include <string>

namespace vl {

struct ProcStat {
  std::string comm;  // the name between the parentheses (it may hold ')' and spaces)
  char state = '?';  // field 3: 'R', 'S', 'T', 'Z', ...
  std::uint32_t ppid = 0;
  std::uint64_t start = 0;  // field 22: start time in clock ticks since boot

  // Ended and not yet reaped (zombie or dead): nothing of it runs any more.
  bool ended() const { return state == 'Z' || state == 'X'; }
};

// The stat file at `path` ("/proc/<pid>/stat" or "/proc/<pid>/task/<tid>/stat"); nothing when it
// cannot be read (the process or thread has ended) or does not parse.
std::optional<ProcStat> read_proc_stat(const char* path);
// The same for a process id.
std::optional<ProcStat> read_proc_stat(std::uint32_t pid);

}  // namespace vl
