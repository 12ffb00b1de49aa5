// Tree containers on Linux: cgroup v2 groups. The service's own group sits at the root of the
// unified hierarchy (named for the data folder, see cgroup_posix.h), one group per tree below
// it. A process is moved in by writing its id to the group's cgroup.procs; the group is frozen
// through cgroup.freeze, ended through cgroup.kill (kernel 5.14 and later; before that, each
// member of the frozen group is sent SIGKILL), and cgroup.events says when it is frozen and when
// it is empty.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/proc_stat_posix.h"
#include "response/kill/cgroup_posix.h"
#include "response/kill/container.h"

namespace vl::response {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A notification of cgroup.events may be missed between a read and the poll that follows; the
// file is read again at least this often.
constexpr std::chrono::milliseconds kEventsRecheck{20};

// Writes `text` to a control file of a group; 0 or the errno value.
int write_control(const fs::path& file, std::string_view text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text.data(), text.size());
  int code = n == ssize_t(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return code;
}

std::optional<std::string> read_fd(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, std::size_t(n));
    if (text.size() > (std::size_t(1) << 24)) break;
  }
  return text;
}

// Whether the "key value" line of cgroup.events text says `value`.
bool events_say(std::string_view text, std::string_view key, std::string_view value) {
  std::string line = fmt::format("{} {}", key, value);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    std::string_view l = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (l == line) return true;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return false;
}

// Waits until cgroup.events of the group says "key value", at most `limit`.
bool wait_events(const fs::path& dir, std::string_view key, std::string_view value, std::chrono::milliseconds limit) {
  int fd = ::open((dir / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto deadline = Clock::now() + limit;
  bool seen = false;
  for (;;) {
    auto text = read_fd(fd);  // reading arms the next notification
    if (!text) break;
    if (events_say(*text, key, value)) {
      seen = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLPRI, 0};
    ::poll(&p, 1, int(std::min(left, kEventsRecheck).count()));
  }
  ::close(fd);
  return seen;
}

std::vector<std::uint32_t> pids_in(const fs::path& dir) {
  std::vector<std::uint32_t> pids;
  int fd = ::open((dir / "cgroup.procs").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pids;
  auto text = read_fd(fd);
  ::close(fd);
  if (!text) return pids;
  for (std::size_t at = 0; at < text->size();) {
    std::size_t nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(text->data() + at, text->data() + nl, pid);
    if (ec == std::errc() && end == text->data() + nl && pid != 0) pids.push_back(pid);
    at = nl + 1;
  }
  return pids;
}

class CgroupContainer final : public TreeContainer {
 public:
  CgroupContainer(fs::path dir, std::string name, std::string cgroup_path, fs::path mount)
      : dir_(std::move(dir)), name_(std::move(name)), cgroup_path_(std::move(cgroup_path)), mount_(std::move(mount)) {}
  // Fails (EBUSY) while a process is still in it; such a group is left for the next start.
  ~CgroupContainer() override { ::rmdir(dir_.c_str()); }

  const std::string& name() const override { return name_; }

  bool add(const ProcessRef& p) override {
    // Never the system's first process or this service itself, whoever asks.
    if (p.pid <= 1 || p.pid == std::uint32_t(::getpid())) return false;
    auto meant = [&] {
      auto st = read_proc_stat(p.pid);
      return st && !st->ended() && (!p.start_time || st->start == *p.start_time);
    };
    if (!meant()) return false;
    auto before = process_cgroup(p.pid);
    if (before == cgroup_path_) return true;  // there by the kernel's rule already
    if (write_control(dir_ / "cgroup.procs", std::to_string(p.pid)) != 0) return false;
    if (meant()) {
      if (!came_from_) came_from_ = before;
      return true;
    }
    // The id passed to another process between the check and the move: it goes back.
    if (before) (void)write_control(mount_ / fs::path(before->substr(1)) / "cgroup.procs", std::to_string(p.pid));
    return false;
  }

  bool freeze(std::chrono::milliseconds limit) override {
    if (write_control(dir_ / "cgroup.freeze", "1") != 0) return false;
    return wait_events(dir_, "frozen", "1", limit);
  }

  std::vector<SnapshotEntry> members() override {
    std::vector<SnapshotEntry> out;
    for (std::uint32_t pid : pids_in(dir_))
      if (auto e = describe_process(pid)) out.push_back(std::move(*e));
    return out;
  }

  bool kill() override {
    if (write_control(dir_ / "cgroup.kill", "1") == 0) return true;
    // Before 5.14: each member of the (frozen) group, by its id and start time as listed; a
    // fatal signal ends a frozen process.
    bool all = true;
    for (const SnapshotEntry& m : members()) {
      KillOutcome o = system_process_api().terminate(m.pid, m.start_time);
      all = all && (o == KillOutcome::Killed || o == KillOutcome::AlreadyExited);
    }
    return all;
  }

  bool wait_empty(std::chrono::milliseconds limit) override { return wait_events(dir_, "populated", "0", limit); }

  void release() override {
    fs::path back = came_from_ && came_from_->size() > 1 ? mount_ / fs::path(came_from_->substr(1)) : mount_;
    for (std::uint32_t pid : pids_in(dir_)) (void)write_control(back / "cgroup.procs", std::to_string(pid));
  }

 private:
  fs::path dir_;
  std::string name_;
  std::string cgroup_path_;  // as /proc/<pid>/cgroup shows it
  fs::path mount_;
  std::optional<std::string> came_from_;  // the group of the first process moved in
};

class CgroupHost final : public ContainerHost {
 public:
  // The group is made, and the empty tree groups of an earlier run removed, when the service
  // starts; where that fails, the service says so then, once.
  explicit CgroupHost(std::function<void(std::string_view)> log) : log_(std::move(log)) {
    std::lock_guard lock(mutex_);
    (void)ready_locked();
  }
  // The service's group goes with the service when no tree group is left in it.
  ~CgroupHost() override { remove_group(); }
  void remove_group() {
    std::lock_guard lock(mutex_);
    if (mount_) ::rmdir((*mount_ / group_).c_str());
  }

  std::shared_ptr<TreeContainer> create(std::string_view key) override {
    std::lock_guard lock(mutex_);
    if (!ready_locked()) return nullptr;
    std::string name = "tree-" + std::string(key);
    fs::path dir = *mount_ / group_ / name;
    int made = ::mkdir(dir.c_str(), 0700);
    // The service's group removed while the service runs: made again.
    if (made != 0 && errno == ENOENT && make_group(*mount_ / group_)) made = ::mkdir(dir.c_str(), 0700);
    if (made != 0 && errno != EEXIST) {
      say_once(fmt::format("cannot make the group {} ({})", dir.string(), vl::os_error_text(errno)));
      return nullptr;
    }
    return std::make_shared<CgroupContainer>(dir, name, "/" + group_ + "/" + name, *mount_);
  }

  std::optional<std::string> container_of(std::uint32_t pid) override {
    std::string prefix;
    {
      std::lock_guard lock(mutex_);
      if (!mount_) return std::nullopt;
      prefix = "/" + group_ + "/";
    }
    auto path = process_cgroup(pid);
    if (!path || !path->starts_with(prefix)) return std::nullopt;
    std::string name = path->substr(prefix.size());
    name = name.substr(0, name.find('/'));  // a group a member made below its tree's
    if (!name.starts_with("tree-")) return std::nullopt;
    return name;
  }

  bool asker_runs_image() const override { return true; }

 private:
  // Finds the hierarchy and makes the service's group once; says why not, once.
  bool ready_locked() {
    if (tried_) return mount_.has_value();
    tried_ = true;
    auto mount = cgroup2_mount();
    if (!mount) {
      say_once("no cgroup v2 hierarchy is mounted");
      return false;
    }
    group_ = service_group_name();
    fs::path dir = *mount / group_;
    if (!make_group(dir)) return false;
    remove_empty_leftovers(dir);
    mount_ = *mount;
    return true;
  }

  // Makes the service's group, or checks the one there: a folder owned by root, not a link,
  // which only root can enter.
  bool make_group(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      say_once(fmt::format("cannot make the group {} ({})", dir.string(), vl::os_error_text(errno)));
      return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
      say_once(fmt::format("the group {} is not a folder of its own", dir.string()));
      return false;
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
      say_once(fmt::format("cannot make the group {} private ({})", dir.string(), vl::os_error_text(errno)));
      return false;
    }
    return true;
  }

  // The tree groups an earlier run left behind; those still holding a process stay.
  static void remove_empty_leftovers(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* de = ::readdir(d)) {
      if (std::string_view(de->d_name).starts_with("tree-")) ::rmdir((dir / de->d_name).c_str());
    }
    ::closedir(d);
  }

  void say_once(const std::string& why) {
    if (said_) return;
    said_ = true;
    say_no_containment(log_, why);
  }

  std::function<void(std::string_view)> log_;
  std::mutex mutex_;
  bool tried_ = false;
  bool said_ = false;
  std::optional<fs::path> mount_;
  std::string group_;
};

}  // namespace

namespace {
std::mutex g_host_mutex;
std::shared_ptr<CgroupHost> g_host;
}  // namespace

std::shared_ptr<ContainerHost> system_containers(std::function<void(std::string_view)> log) {
  std::lock_guard lock(g_host_mutex);
  if (!g_host) g_host = std::make_shared<CgroupHost>(std::move(log));
  return g_host;
}

void release_system_containers() {
  std::lock_guard lock(g_host_mutex);
  if (g_host) g_host->remove_group();
}

}  // namespace vl::response
