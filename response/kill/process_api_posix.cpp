// The process table from /proc; suspension (SIGSTOP) and termination through a pidfd, so that
// the signal reaches the process whose start time was checked and never a later holder of its id.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/proc_stat_posix.h"
#include "response/kill/kill.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace vl::response {
namespace {

std::optional<std::string> read_exe(std::uint32_t pid) {
  char link[48], buf[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, std::size_t(n));
}

int pidfd_open(std::uint32_t pid) { return int(::syscall(SYS_pidfd_open, pid_t(pid), 0)); }

// A pidfd of the process when it is the one meant (its start time, when given) and has not ended.
int open_meant(const ProcessRef& p) {
  int fd = pidfd_open(p.pid);
  if (fd < 0) return -1;
  auto st = read_proc_stat(p.pid);
  if (!st || (p.start_time && st->start != *p.start_time) || st->ended()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ended_or_stopped(const ProcStat& st) { return st.state == 'T' || st.state == 't' || st.ended(); }

// Whether every thread of the process is stopped (or the process has gone): a thread that is
// still running may be in the middle of starting a child.
bool all_threads_stopped(const ProcessRef& p) {
  auto st = read_proc_stat(p.pid);
  if (!st || (p.start_time && st->start != *p.start_time)) return true;  // gone
  char dir[48];
  std::snprintf(dir, sizeof dir, "/proc/%u/task", p.pid);
  DIR* d = ::opendir(dir);
  if (!d) return ended_or_stopped(*st);
  bool all = true;
  while (dirent* de = ::readdir(d)) {
    if (de->d_name[0] < '0' || de->d_name[0] > '9') continue;
    char path[320];
    std::snprintf(path, sizeof path, "%s/%s/stat", dir, de->d_name);
    const auto thread = read_proc_stat(path);  // nothing once the thread ended
    if (thread && !ended_or_stopped(*thread)) {
      all = false;
      break;
    }
  }
  ::closedir(d);
  return all;
}

// Calls `f(pid, stat)` for every running process whose id is above `above`.
template <class F>
void each_process(std::uint32_t above, F&& f) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* de = ::readdir(d)) {
    std::uint32_t pid = 0;
    const char* end = de->d_name + std::strlen(de->d_name);
    if (de->d_name[0] < '1' || de->d_name[0] > '9' || std::from_chars(de->d_name, end, pid).ptr != end) continue;
    if (pid <= above) continue;
    auto st = read_proc_stat(pid);
    if (!st || st->ended()) continue;
    f(pid, *st);
  }
  ::closedir(d);
}

SnapshotEntry entry_of(std::uint32_t pid, const ProcStat& st) {
  SnapshotEntry e;
  e.pid = pid;
  e.parent_pid = st.ppid;
  e.start_time = st.start;
  e.image_path = read_exe(pid);
  if (e.image_path) {
    std::string p = *e.image_path;
    if (p.ends_with(" (deleted)")) p.resize(p.size() - 10);
    e.exe_name = p.substr(p.rfind('/') + 1);
  } else {
    e.exe_name = st.comm;
  }
  return e;
}

class PosixProcessApi : public ProcessApi {
 public:
  std::vector<SnapshotEntry> snapshot() override {
    std::vector<SnapshotEntry> out;
    each_process(0, [&](std::uint32_t pid, const ProcStat& st) { out.push_back(entry_of(pid, st)); });
    return out;
  }

  // Process ids are handed out in increasing order (until they wrap at the system's limit), so a
  // process started by one of `parents` has a higher id than it: only those are read. A child
  // whose id wrapped below is left to the whole walk that follows.
  std::optional<std::vector<SnapshotEntry>> started_by(const std::vector<ProcessRef>& parents) override {
    std::vector<SnapshotEntry> out;
    if (parents.empty()) return out;
    std::uint32_t lowest = UINT32_MAX;
    for (const ProcessRef& p : parents) lowest = std::min(lowest, p.pid);
    each_process(lowest, [&](std::uint32_t pid, const ProcStat& st) {
      for (const ProcessRef& p : parents)
        if (p.pid == st.ppid) {
          out.push_back(entry_of(pid, st));
          break;
        }
    });
    return out;
  }

  void suspend(const std::vector<ProcessRef>& processes, std::chrono::milliseconds limit) override {
    std::vector<ProcessRef> sent;
    for (const auto& p : processes) {
      int fd = open_meant(p);
      if (fd < 0) continue;
      if (::syscall(SYS_pidfd_send_signal, fd, SIGSTOP, nullptr, 0) == 0) sent.push_back(p);
      ::close(fd);
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& p : sent) {
      while (!all_threads_stopped(p) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  KillOutcome terminate(std::uint32_t pid, std::optional<std::uint64_t> start_time) override {
    int fd = pidfd_open(pid);
    if (fd < 0) return errno == ESRCH ? KillOutcome::AlreadyExited : KillOutcome::OpenFailed;
    // The pidfd now holds whichever process had the id; its start time says whether it is ours.
    auto st = read_proc_stat(pid);
    if (!st || (start_time && st->start != *start_time) || st->state == 'Z') {
      ::close(fd);
      return KillOutcome::AlreadyExited;
    }
    long r = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    int code = errno;
    ::close(fd);
    if (r == 0) return KillOutcome::Killed;
    return code == ESRCH ? KillOutcome::AlreadyExited : KillOutcome::TerminateFailed;
  }

  bool in_system_folder(const std::string& image_path) const override {
    static const char* const kDirs[] = {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/lib/systemd/"};
    for (const char* d : kDirs)
      if (image_path.starts_with(d) && image_path.find("/..") == std::string::npos) return true;
    return false;
  }

  bool wait_ended(const std::vector<ProcessRef>& processes, std::chrono::milliseconds limit) override {
    std::vector<pollfd> fds;
    for (const auto& p : processes) {
      int fd = pidfd_open(p.pid);
      if (fd < 0) continue;  // gone (or reaped) already
      auto st = read_proc_stat(p.pid);
      if (!st || (p.start_time && st->start != *p.start_time)) {
        ::close(fd);
        continue;
      }
      fds.push_back({fd, POLLIN, 0});
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool all = true;
    for (auto& f : fds) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int n = ::poll(&f, 1, int(std::max<long long>(left.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) all = false;
        break;
      }
      ::close(f.fd);
    }
    return all;
  }
};

}  // namespace

ProcessApi& system_process_api() {
  static PosixProcessApi api;
  return api;
}

std::optional<SnapshotEntry> describe_process(std::uint32_t pid) {
  auto st = read_proc_stat(pid);
  if (!st || st->ended()) return std::nullopt;
  return entry_of(pid, *st);
}

}  // namespace vl::response
