#pragma once
// The stand-in's live mode: fanotify permission events on the folders it is given. An open of a
// regular file by a suspect, in any mode (a file read, then encrypted elsewhere and unlinked or
// renamed, needs its original copied as much as one written in place), is held until the
// stand-in releases it, after the service has answered the kind-1 request for it; only the open
// of a program's image by its own execution goes through (the kernel reports it as the open that
// follows the execution's FAN_OPEN_EXEC_PERM, from the same thread).
//
// A suspect is a process in one of the service's tree groups (cgroup v2: everything a watched
// tree starts is there, however it was started), in the suspect set, or one whose parent chain
// leads to a member of the set, so a child is a suspect from its first open, before the service
// has had time to add it. Events name the thread (FAN_REPORT_TID where the kernel has it), and
// the process is read from the thread's own /proc entry: nothing about one thread is inferred
// from another.
//
// A suspect's open is held until its own answer; no deadline lets it through. The execution of a
// program in the folders, by any process, is held the same way for a kind-0 (scan) request and
// denied when the answer is a block; it has a deadline, so nothing else on the machine waits for
// long. Every other open is allowed at once; closing the group allows whatever is left.
//
// A held event is named by its hold number, given once and never reused; its descriptor stays
// open until it is answered, so no answer can reach another event.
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
  std::uint64_t hold = 0;  // the release key: never reused
  bool exec = false;       // an execution (a kind-0 request), else a suspect's open (kind 1)
  std::uint32_t pid = 0;   // the process
  std::uint32_t tid = 0;   // the thread that made the event (the process id where the kernel
                           // does not report threads)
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
  // `notify_fd` gets one byte whenever an event is held. `exec_limit` is how long an execution
  // is held at most. `tree_group` is the cgroup path prefix of the service's tree groups
  // ("/<group>/tree-"; empty: no container test). Errors name the failing call and the system's
  // text (EPERM without CAP_SYS_ADMIN).
  vl::Result<bool> start(const std::vector<std::filesystem::path>& folders, int notify_fd,
                         std::chrono::milliseconds exec_limit, std::string tree_group,
                         std::size_t max_dirs = 10000);
  void set_suspects(const std::set<std::uint32_t>& pids);
  // Events held since the last call.
  std::vector<HeldOpen> take_held();
  // Whether a hold is still waiting for its answer.
  bool holding(std::uint64_t hold) const;
  // Lets a held event through, or denies it (once; later calls for it do nothing).
  void release(std::uint64_t hold, bool allow = true);
  // Whether executions are held too (false on kernels without FAN_OPEN_EXEC_PERM).
  bool holds_executions() const { return exec_; }
  // Whether events name the thread (false on kernels without FAN_REPORT_TID).
  bool reports_threads() const { return tids_; }
  // Allows everything held and ends the thread.
  void stop();

  std::uint64_t held_total() const;
  std::uint64_t released_by_deadline() const;

 private:
  struct Held {
    int fd = -1;
    bool exec = false;
    std::uint32_t tid = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // executions only
  };
  void run();
  void handle(int fd, std::uint64_t mask, std::uint32_t event_pid);
  void answer(int fd, bool allow);
  bool is_suspect(std::uint32_t pid, std::uint32_t tid);

  int fan_ = -1;
  int stop_r_ = -1, stop_w_ = -1;
  int notify_ = -1;
  bool exec_ = false;
  bool tids_ = false;
  std::string tree_group_;
  std::chrono::milliseconds exec_limit_{5000};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::set<std::uint32_t> suspects_;
  // Processes found to descend from a suspect, with their start times (a pid reused by another
  // process is not one of them); kept so that a child whose parent has gone is still known.
  std::map<std::uint32_t, std::uint64_t> descendants_;
  // The file of the execution each thread is in: the open of the same file by the same thread
  // that follows is its image.
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> exec_opens_;
  std::vector<HeldOpen> fresh_;
  std::map<std::uint64_t, Held> held_;  // hold number -> event
  std::uint64_t next_hold_ = 1;
  std::uint64_t held_total_ = 0, by_deadline_ = 0;
};

// The process (thread group) of a thread, from /proc/<tid>/status; nothing once it has ended.
std::optional<std::uint32_t> thread_group_of(std::uint32_t tid);

// The process and its ancestors, nearest first, ending before pid 1 (at most `max` entries).
std::vector<std::uint32_t> ancestry(std::uint32_t pid, std::size_t max = 64);

}  // namespace vl::fltsim
