// The process table from /proc; suspension (SIGSTOP) and termination through a pidfd, so that
// the signal reaches the process whose start time was checked and never a later holder of its id.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "response/kill/kill.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace vl::response {
namespace {

struct Stat {
  std::string comm;
  char state = '?';
  std::uint32_t ppid = 0;
  std::uint64_t start = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22nd field) ..."; comm may hold ')'.
std::optional<Stat> read_stat(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  std::size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Stat s;
  s.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field && f.size() < 20) f.push_back(field);
  if (f.size() < 20) return std::nullopt;  // f[0] is field 3 (state); f[19] is field 22
  s.state = f[0].empty() ? '?' : f[0][0];
  s.ppid = std::uint32_t(std::strtoul(f[1].c_str(), nullptr, 10));
  s.start = std::strtoull(f[19].c_str(), nullptr, 10);
  return s;
}

std::optional<std::string> read_exe(std::uint32_t pid) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, std::size_t(n));
}

int pidfd_open(std::uint32_t pid) { return int(::syscall(SYS_pidfd_open, pid_t(pid), 0)); }

// A pidfd of the process when it is the one meant (its start time, when given) and has not ended.
int open_meant(const ProcessRef& p) {
  int fd = pidfd_open(p.pid);
  if (fd < 0) return -1;
  auto st = read_stat(p.pid);
  if (!st || (p.start_time && st->start != *p.start_time) || st->state == 'Z' || st->state == 'X') {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ended_or_stopped(char state) { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

// Whether every thread of the process is stopped (or the process has gone): a thread that is
// still running may be in the middle of starting a child.
bool all_threads_stopped(const ProcessRef& p) {
  auto st = read_stat(p.pid);
  if (!st || (p.start_time && st->start != *p.start_time)) return true;  // gone
  std::string dir = "/proc/" + std::to_string(p.pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return ended_or_stopped(st->state);
  bool all = true;
  while (dirent* de = ::readdir(d)) {
    if (de->d_name[0] < '0' || de->d_name[0] > '9') continue;
    std::ifstream in(dir + "/" + de->d_name + "/stat");
    std::string text;
    if (!in || !std::getline(in, text)) continue;  // the thread ended
    std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) continue;
    if (!ended_or_stopped(text[close + 2])) {
      all = false;
      break;
    }
  }
  ::closedir(d);
  return all;
}

class PosixProcessApi : public ProcessApi {
 public:
  std::vector<SnapshotEntry> snapshot() override {
    std::vector<SnapshotEntry> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* de = ::readdir(d)) {
      char* end = nullptr;
      unsigned long v = std::strtoul(de->d_name, &end, 10);
      if (!end || *end || de->d_name[0] < '0' || de->d_name[0] > '9' || v > UINT32_MAX) continue;
      std::uint32_t pid = std::uint32_t(v);
      auto st = read_stat(pid);
      if (!st || st->state == 'Z' || st->state == 'X') continue;  // ended, not yet reaped
      SnapshotEntry e;
      e.pid = pid;
      e.parent_pid = st->ppid;
      e.start_time = st->start;
      e.image_path = read_exe(pid);
      if (e.image_path) {
        std::string p = *e.image_path;
        if (p.ends_with(" (deleted)")) p.resize(p.size() - 10);
        e.exe_name = p.substr(p.rfind('/') + 1);
      } else {
        e.exe_name = st->comm;
      }
      out.push_back(std::move(e));
    }
    ::closedir(d);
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
    auto st = read_stat(pid);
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
      auto st = read_stat(p.pid);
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

}  // namespace vl::response
