#include "tools/vlcflt-sim/live.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/os_error.h"

namespace vlsim {
namespace {

vl::Err<std::string> sys_error(const std::string& what) {
  return vl::err(what + ": " + vl::os_error_text(std::uint32_t(errno)));
}

}  // namespace

bool open_may_write(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string nr_text;
  if (!(in >> nr_text)) return true;
  long nr = std::strtol(nr_text.c_str(), nullptr, 10);
  std::vector<unsigned long long> args;
  for (std::string a; args.size() < 6 && in >> a;) args.push_back(std::strtoull(a.c_str(), nullptr, 16));
  unsigned long long flags = 0;
  if (nr == SYS_openat && args.size() >= 3) {
    flags = args[2];
  }
#ifdef SYS_open
  else if (nr == SYS_open && args.size() >= 2) {
    flags = args[1];
  }
#endif
  else if (nr == SYS_execve || nr == SYS_execveat) {
    return false;  // a program being started reads its image
  } else {
    return true;  // another call (openat2, creat, a thread elsewhere): assume a write
  }
  return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
}

LiveWatcher::~LiveWatcher() { stop(); }

vl::Result<bool> LiveWatcher::start(const std::vector<std::filesystem::path>& folders, int notify_fd,
                                    std::chrono::milliseconds hold_limit, std::size_t max_dirs) {
  notify_ = notify_fd;
  hold_limit_ = hold_limit;
  fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fan_ < 0) return sys_error("fanotify_init");
  std::size_t marked = 0;
  exec_ = true;
  auto mark = [&](const std::filesystem::path& dir) -> bool {
    if (marked >= max_dirs) return true;
    ++marked;
    if (exec_ && ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD,
                                 AT_FDCWD, dir.c_str()) == 0)
      return true;
    if (exec_ && errno != EINVAL) return false;
    exec_ = false;  // a kernel before 5.0: opens only
    return ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) == 0;
  };
  for (const auto& f : folders) {
    if (!mark(f)) {
      auto e = sys_error("fanotify_mark " + f.string());
      ::close(fan_);
      fan_ = -1;
      return e;
    }
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(f, std::filesystem::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) mark(it->path());
    }
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fan_);
    fan_ = -1;
    return sys_error("pipe2");
  }
  stop_r_ = p[0];
  stop_w_ = p[1];
  thread_ = std::thread([this] { run(); });
  return true;
}

void LiveWatcher::set_suspects(const std::set<std::uint32_t>& pids) {
  std::lock_guard<std::mutex> lock(mutex_);
  suspects_ = pids;
}

std::vector<HeldOpen> LiveWatcher::take_held() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(fresh_, {});
}

void LiveWatcher::answer(int fd, bool allow) {
  fanotify_response r{};
  r.fd = fd;
  r.response = allow ? FAN_ALLOW : FAN_DENY;
  ssize_t w = ::write(fan_, &r, sizeof r);
  (void)w;
  ::close(fd);
}

void LiveWatcher::release(int fd, bool allow) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(fd);
  if (it == held_.end()) return;
  held_.erase(it);
  answer(fd, allow);
}

std::uint64_t LiveWatcher::held_total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_total_;
}

std::uint64_t LiveWatcher::released_by_deadline() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_deadline_;
}

void LiveWatcher::run() {
  alignas(fanotify_event_metadata) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_r_, POLLIN, 0}};
    int n = ::poll(fds, 2, 50);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && fds[1].revents) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      for (;;) {
        ssize_t len = ::read(fan_, buf, sizeof buf);
        if (len <= 0) break;
        auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
        for (; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
          if (m->vers != FANOTIFY_METADATA_VERSION || m->fd < 0) continue;
          const bool exec = (m->mask & FAN_OPEN_EXEC_PERM) != 0;
          if (!exec && !(m->mask & FAN_OPEN_PERM)) {
            ::close(m->fd);
            continue;
          }
          std::uint32_t pid = std::uint32_t(m->pid);
          bool suspect;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            suspect = suspects_.count(pid) != 0;
          }
          // An execution waits for a scan whoever starts it; an open only when a suspect may
          // write the file.
          struct stat st {};
          bool hold = ::fstat(m->fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      (exec || (suspect && open_may_write(pid)));
          if (!hold) {
            std::lock_guard<std::mutex> lock(mutex_);
            answer(m->fd, true);
            continue;
          }
          HeldOpen h;
          h.fd = m->fd;
          h.exec = exec;
          h.pid = pid;
          char target[PATH_MAX];
          std::string link = "/proc/self/fd/" + std::to_string(m->fd);
          ssize_t tl = ::readlink(link.c_str(), target, sizeof target);
          h.path = tl > 0 ? std::string(target, std::size_t(tl)) : std::string();
          h.volume = std::uint64_t(st.st_dev);
          h.file_id = std::uint64_t(st.st_ino);
          h.size = std::uint64_t(st.st_size);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            held_[m->fd] = std::chrono::steady_clock::now() + hold_limit_;
            ++held_total_;
            fresh_.push_back(std::move(h));
          }
          char b = 'h';
          ssize_t w = ::write(notify_, &b, 1);
          (void)w;
        }
      }
    }
    // Whatever the service does, nothing is held past its deadline.
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->second <= now) {
        answer(it->first, true);
        ++by_deadline_;
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void LiveWatcher::stop() {
  if (thread_.joinable()) {
    char b = 's';
    ssize_t w = ::write(stop_w_, &b, 1);
    (void)w;
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [fd, deadline] : held_) answer(fd, true);
  held_.clear();
  fresh_.clear();
  if (fan_ >= 0) ::close(fan_);  // the kernel allows anything still pending
  fan_ = -1;
  if (stop_r_ >= 0) ::close(stop_r_);
  if (stop_w_ >= 0) ::close(stop_w_);
  stop_r_ = stop_w_ = -1;
}

}  // namespace vlsim
