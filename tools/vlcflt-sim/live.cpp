/*
 * Turns fanotify permission events into numbered holds that another thread answers. start() marks
 * the folders and launches the thread in run(), which passes permission events to handle(); that
 * either allows the open at once or records it in held_ and fresh_ and writes a byte to notify_.
 * The owner collects new holds with take_held() and settles them with release(), while run() lets
 * executions through once their deadline has passed. Both threads use the suspect set, the
 * descendant map, the holds and the counters, so mutex_ guards them. stop() joins the thread
 * before it answers what is still held and closes the group.
 */
#include "tools/vlcflt-sim/live.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/os_error.h"
#include "common/proc_stat_posix.h"
#include "response/kill/cgroup_posix.h"

namespace vl::fltsim {
namespace {

// Both limits are tested with > before an insertion, and passing one empties the whole map instead
// of evicting single entries.
constexpr std::size_t kMaxDescendants = 4096;
constexpr std::size_t kMaxExecOpens = 1024;

vl::Err<std::string> sys_error(const std::string& what) {
  return vl::err(what + ": " + vl::os_error_text(std::uint32_t(errno)));
}

}  // namespace

std::optional<std::uint32_t> thread_group_of(std::uint32_t tid) {
  std::string path = "/proc/" + std::to_string(tid) + "/status";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[2048];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, std::size_t(n));
  // "Tgid:\t1234" is among the first lines.
  std::size_t at = text.find("\nTgid:");
  if (at == std::string_view::npos) return std::nullopt;
  // Six is the length of the search text with its leading newline, so the position lands just
  // after the colon; the blanks are skipped next.
  at += 6;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  // UINT32_MAX has ten digits, so stopping there admits every valid id and keeps the 64-bit sum
  // from overflowing; a ten-digit value above UINT32_MAX is rejected below.
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 10; ++at, ++digits)
    v = v * 10 + std::uint64_t(text[at] - '0');
  if (digits == 0 || v == 0 || v > UINT32_MAX) return std::nullopt;
  return std::uint32_t(v);
}

// Each pid is pushed before its stat entry is read, so a process that has already ended still
// appears, as the last element. For pid 0 or 1 the result is empty.
std::vector<std::uint32_t> ancestry(std::uint32_t pid, std::size_t max) {
  std::vector<std::uint32_t> out;
  while (pid > 1 && out.size() < max) {
    out.push_back(pid);
    auto st = vl::read_proc_stat(pid);
    if (!st) break;
    pid = st->ppid;
  }
  return out;
}

// A std::thread destroyed while joinable ends the program. stop() may already have run: it then
// finds no thread to join and descriptors set to -1.
LiveWatcher::~LiveWatcher() { stop(); }

vl::Result<bool> LiveWatcher::start(const std::vector<std::filesystem::path>& folders, int notify_fd,
                                    std::chrono::milliseconds exec_limit, std::string tree_group,
                                    std::size_t max_dirs) {
  notify_ = notify_fd;
  exec_limit_ = exec_limit;
  tree_group_ = std::move(tree_group);
  // Permission events need a content class group. The non-blocking flag lets run() read until the
  // queue is empty without getting stuck there.
  const unsigned flags = FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK;
  const unsigned event_flags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
  // Events that name their thread; a kernel before 4.20 refuses the flag and names the process.
  fan_ = ::fanotify_init(flags | FAN_REPORT_TID, event_flags);
  tids_ = fan_ >= 0;
  // Only EINVAL leads to a second try without thread ids; a failure such as EPERM is reported as
  // it is. tids_ was set from the first try, so it stays false after the fallback.
  if (fan_ < 0 && errno == EINVAL) fan_ = ::fanotify_init(flags, event_flags);
  if (fan_ < 0) return sys_error("fanotify_init");
  std::size_t marked = 0;
  exec_ = true;
  auto mark = [&](const std::filesystem::path& dir) -> bool {
    // Past the limit this reports success without adding a mark, so a large tree does not make
    // start() fail.
    if (marked >= max_dirs) return true;
    ++marked;
    if (exec_ && ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD,
                                 AT_FDCWD, dir.c_str()) == 0)
      return true;
    if (exec_ && errno != EINVAL) return false;
    // Turned off once, this also applies to the folders marked later, and holds_executions()
    // reports it.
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
      // A mark covers only the direct children of its folder, hence one mark per subfolder. The
      // result is ignored here: a subfolder that has vanished meanwhile does not fail the start,
      // unlike a folder the caller named.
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
  // The thread starts last because run() and handle() read the descriptors, the limit and the
  // group prefix without the lock.
  thread_ = std::thread([this] { run(); });
  return true;
}

// Going from {10, 11} to {11} drops 10 from descendants_ but keeps children recorded through it,
// so they remain suspects after their parent has ended.
void LiveWatcher::set_suspects(const std::set<std::uint32_t>& pids) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A suspect that left the set has ended (or the set was cleared): so has its standing as a
  // descendant.
  for (std::uint32_t pid : suspects_)
    if (!pids.count(pid)) descendants_.erase(pid);
  if (pids.empty()) descendants_.clear();
  suspects_ = pids;
}

// The tests run from cheap to costly: the set, the cgroup, then the parent chain. The lock is
// dropped around the /proc reads so that release() and take_held() need not wait for them.
bool LiveWatcher::is_suspect(std::uint32_t pid, std::uint32_t tid) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (suspects_.count(pid)) return true;
  }
  // A member of a watched tree's container, however it was started.
  if (!tree_group_.empty()) {
    auto group = vl::response::process_cgroup(tid);
    if (group && group->starts_with(tree_group_)) return true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (suspects_.empty()) return false;
  }
  // The parent chain, read without the lock; each link with its start time.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> chain;
  for (std::uint32_t p : ancestry(pid)) {
    auto st = vl::read_proc_stat(p);
    if (!st) break;
    chain.emplace_back(p, st->start);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The chain runs from the process upwards, and the links below the first known one are recorded.
  // With 300 started by 200, started by suspect 100, the match is at index 2 and 300 and 200 are
  // stored; the next open by 300 matches at index 0.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto [p, start] = chain[i];
    auto known = descendants_.find(p);
    bool found = suspects_.count(p) != 0 || (known != descendants_.end() && known->second == start);
    if (!found) continue;
    if (descendants_.size() > kMaxDescendants) descendants_.clear();
    for (std::size_t k = 0; k < i; ++k) descendants_[chain[k].first] = chain[k].second;
    return true;
  }
  return false;
}

std::vector<HeldOpen> LiveWatcher::take_held() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the announcements move out; the holds stay in held_ until they are answered.
  return std::exchange(fresh_, {});
}

bool LiveWatcher::holding(std::uint64_t hold) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.count(hold) != 0;
}

// Callers hold mutex_. The response names the event by its descriptor number, so it is written
// before the descriptor is closed and the number can be reused.
void LiveWatcher::answer(int fd, bool allow) {
  fanotify_response r{};
  r.fd = fd;
  r.response = allow ? FAN_ALLOW : FAN_DENY;
  ssize_t w = ::write(fan_, &r, sizeof r);
  (void)w;
  ::close(fd);
}

void LiveWatcher::release(std::uint64_t hold, bool allow) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(hold);
  // The deadline may have answered first; the late release then does nothing.
  if (it == held_.end()) return;
  // A denied execution opens no image: the thread's next open of that file is its own.
  if (it->second.exec && !allow) exec_opens_.erase(it->second.tid);
  answer(it->second.fd, allow);
  held_.erase(it);
}

std::uint64_t LiveWatcher::held_total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_total_;
}

std::uint64_t LiveWatcher::released_by_deadline() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_deadline_;
}

// One permission event: allowed at once, or held under a new hold number.
void LiveWatcher::handle(int fd, std::uint64_t mask, std::uint32_t event_pid) {
  const bool exec = (mask & FAN_OPEN_EXEC_PERM) != 0;
  // With FAN_REPORT_TID the event names the thread; its process is read from the thread's entry.
  const std::uint32_t tid = event_pid;
  std::uint32_t pid = event_pid;
  if (tids_)
    if (auto tgid = thread_group_of(tid)) pid = *tgid;
  // An execution waits for a scan whoever starts it; any other open of a regular file when a
  // suspect makes it, except the image that the same thread's execution opens.
  struct stat st {};
  bool hold = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::pair<std::uint64_t, std::uint64_t> key{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
    if (exec) {
      hold = true;
      std::lock_guard<std::mutex> lock(mutex_);
      if (exec_opens_.size() > kMaxExecOpens) exec_opens_.clear();
      exec_opens_[tid] = key;
    } else {
      bool image = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = exec_opens_.find(tid);
        // The entry serves once: after thread 70 executes a file, its next open of that file
        // passes and removes the entry, and a further open is tested like others.
        if (it != exec_opens_.end() && it->second == key) {
          image = true;
          exec_opens_.erase(it);
        }
      }
      // is_suspect() takes mutex_ itself, and the mutex is not recursive, so the block above has
      // to end first.
      hold = !image && is_suspect(pid, tid);
    }
  }
  if (!hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer(fd, true);
    return;
  }
  HeldOpen h;
  h.exec = exec;
  h.pid = pid;
  h.tid = tid;
  char target[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t tl = ::readlink(link.c_str(), target, sizeof target);
  h.path = tl > 0 ? std::string(target, std::size_t(tl)) : std::string();
  h.volume = std::uint64_t(st.st_dev);
  h.file_id = std::uint64_t(st.st_ino);
  h.size = std::uint64_t(st.st_size);
  {
    // The number, the hold and its announcement appear under one lock, so take_held() cannot hand
    // out a hold that held_ does not have yet.
    std::lock_guard<std::mutex> lock(mutex_);
    h.hold = next_hold_++;
    Held held{fd, exec, tid, std::nullopt};
    if (exec) held.deadline = std::chrono::steady_clock::now() + exec_limit_;
    held_[h.hold] = held;
    ++held_total_;
    fresh_.push_back(std::move(h));
  }
  char b = 'h';
  ssize_t w = ::write(notify_, &b, 1);
  (void)w;
}

void LiveWatcher::run() {
  alignas(fanotify_event_metadata) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_r_, POLLIN, 0}};
    // The 50 ms time-out bounds how long a passed deadline goes unnoticed when no event arrives.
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
          if (!(m->mask & (FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM))) {
            ::close(m->fd);
            continue;
          }
          handle(m->fd, m->mask, std::uint32_t(m->pid));
        }
      }
    }
    // An execution is not held past its deadline, whatever the service does; a suspect's open
    // has none.
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->second.deadline && *it->second.deadline <= now) {
        answer(it->second.fd, true);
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
    // Joined before the lock is taken: run() locks mutex_ in each round and could not finish while
    // this thread held it.
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [hold, h] : held_) answer(h.fd, true);
  held_.clear();
  fresh_.clear();
  if (fan_ >= 0) ::close(fan_);  // the kernel allows anything still pending
  fan_ = -1;
  if (stop_r_ >= 0) ::close(stop_r_);
  if (stop_w_ >= 0) ::close(stop_w_);
  stop_r_ = stop_w_ = -1;
}

}  // namespace vl::fltsim
