#pragma once
// The stand-in's live mode: fanotify permission events on the folders it is given. An open of a
// regular file by a suspect, in any mode (a file read, then encrypted elsewhere and unlinked or
// renamed, needs its original copied as much as one written in place), is held until the
// stand-in releases it, after the service has answered the kind-1 request for it; only the open
// of a program's image by its own execution goes through. A suspect is a process in the suspect
// set or one whose parent chain leads to one, so a child is a suspect from its first open, before
// the service has had time to add it. The execution of a program in the folders, by any
// process, is held the same way for a kind-0 (scan) request, and denied when the answer is a
// block. Every other open is allowed at once, and every held event is allowed by its deadline
// whatever happens, so nothing on the machine waits for long; closing the group allows whatever
// is left.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace vl::fltsim {

struct HeldOpen {
  int fd = -1;  // the event's descriptor: the release key
  bool exec = false;  // an execution (a kind-0 request), else an open for writing (kind 1)
  std::uint32_t pid = 0;
  std::string path;
  std::uint64_t volume = 0, file_id = 0, size = 0;
};

class LiveWatcher {
 public:
  LiveWatcher() = default;
  ~LiveWatcher();
  LiveWatcher(const LiveWatcher&) = delete;
  LiveWatcher& operator=(const LiveWatcher&) = delete;

  // Marks every folder below the given ones (at most `max_dirs`) and starts the event thread.
  // `notify_fd` gets one byte whenever an open is held. Errors name the failing call and the
  // system's text (EPERM without CAP_SYS_ADMIN).
  vl::Result<bool> start(const std::vector<std::filesystem::path>& folders, int notify_fd,
                         std::chrono::milliseconds hold_limit, std::size_t max_dirs = 10000);
  void set_suspects(const std::set<std::uint32_t>& pids);
  // Opens held since the last call.
  std::vector<HeldOpen> take_held();
  // Lets a held open through, or denies it (once; later calls for it do nothing).
  void release(int fd, bool allow = true);
  // Whether executions are held too (false on kernels without FAN_OPEN_EXEC_PERM).
  bool holds_executions() const { return exec_; }
  // Allows everything held and ends the thread.
  void stop();

  std::uint64_t held_total() const;
  std::uint64_t released_by_deadline() const;

 private:
  void run();
  void answer(int fd, bool allow);
  bool is_suspect(std::uint32_t pid);

  int fan_ = -1;
  int stop_r_ = -1, stop_w_ = -1;
  int notify_ = -1;
  bool exec_ = false;
  std::chrono::milliseconds hold_limit_{5000};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::set<std::uint32_t> suspects_;
  // Processes found to descend from a suspect, with their start times (a pid reused by another
  // process is not one of them); kept so that a child whose parent has gone is still known.
  std::map<std::uint32_t, std::uint64_t> descendants_;
  // The last execution held per process: the open of the same file that follows is its image.
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> exec_opens_;
  std::vector<HeldOpen> fresh_;
  std::map<int, std::chrono::steady_clock::time_point> held_;  // fd -> deadline
  std::uint64_t held_total_ = 0, by_deadline_ = 0;
};

// Whether a process waiting in an open is starting a program (execve or execveat).
bool opening_for_exec(std::uint32_t pid);

struct ProcStat {
  std::uint32_t ppid = 0;
  std::uint64_t start = 0;  // clock ticks since boot
};
// The parent and start time of a running process, from /proc/<pid>/stat.
std::optional<ProcStat> proc_stat(std::uint32_t pid);

// The process and its ancestors, nearest first, ending before pid 1 (at most `max` entries).
std::vector<std::uint32_t> ancestry(std::uint32_t pid, std::size_t max = 64);

}  // namespace vl::fltsim
