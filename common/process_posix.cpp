/*
 * Starts child programs with posix_spawn, or with fork when the child must be held, and reads
 * facts about processes from /proc. A held child blocks on one end of a socket pair until resume()
 * sends a byte, then executes the program; a second pipe, closed on exec, tells the parent whether
 * that worked. SuspendedProcess::State owns the parent's descriptors and remembers whether the
 * child was reaped, so resume(), wait() and the destructor can follow one another. The /proc
 * readers share one parser and give nothing for a process that is gone.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/os_error.h"
#include "common/proc_stat_posix.h"
#include "common/process.h"
#include "common/text.h"

extern char** environ;

namespace vl {
namespace {

// The exit code, or 128 + the signal that ended the child, as shells report it.
std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return std::uint32_t(WEXITSTATUS(status));
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return std::uint32_t(128 + WTERMSIG(status));
  return 1;
}

// Closes whatever ends are still open when it leaves scope, which covers the early returns. An end
// set to -1 is closed already or belongs to someone else.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

// The program's argument vector: the program, then its arguments, then a null.
struct ArgumentVector {
  std::vector<std::string> owned;
  std::vector<char*> pointers;
  ArgumentVector(const std::filesystem::path& program, const std::vector<std::string>& args) {
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    // Pointers are taken only once all strings are in place, since growing the vector would move
    // them.
    for (auto& a : owned) pointers.push_back(a.data());
    pointers.push_back(nullptr);
  }
  // A copy's pointers would still lead into the first object's strings.
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;
};

void append_capped(std::string& to, const char* data, std::size_t n) {
  // With 1048570 bytes held and 16384 arriving, 6 are kept and the rest is dropped.
  if (to.size() < kMaxCapturedBytes) to.append(data, std::min(n, kMaxCapturedBytes - to.size()));
}

}  // namespace

Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Pipe out, errp;
  if (pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(errp.fd, O_CLOEXEC) != 0) return err(last_os_error_text());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made as 1 and 2 survive the exec, while the pipe's own descriptors are closed by
  // it.
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errp.fd[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ArgumentVector argv(program, args);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv.pointers[0], &actions, nullptr, argv.pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return err(os_error_text(std::uint32_t(rc)));
  // The parent must give up its write ends, or the reads below would never see the end of the
  // streams.
  out.close_end(1);
  errp.close_end(1);

  ProcessOutput result;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {errp.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[16384];
  // Both streams are drained together. Reading one to its end first could leave the child blocked
  // on the other's full pipe, with neither side moving.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN, because a closed pipe may report POLLHUP alone.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        append_capped(*sinks[i], buf, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        // poll() skips negative descriptors, so a finished stream stays in the array without
        // waking the loop. The Pipe object still closes the real descriptor.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = exit_code_of(status);
  return result;
}

// The parent holds the word channel's end and the error pipe's read end; the child blocks on
// the word, then executes the program, or writes its errno into the error pipe and ends.
struct SuspendedProcess::State {
  pid_t pid = -1;
  int go = -1;     // parent's end of the word channel; -1 once resumed
  int error = -1;  // read end of the error pipe
  bool reaped = false;
  int status = 0;

  void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // Waits at most once, because the system may give the pid to another process after the child is
  // reaped. The status is kept, so wait() can be called again.
  void reap() {
    if (reaped) return;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  ~State() {
    // An open word channel marks a child still held; it is killed and reaped so that no zombie
    // stays behind. For a resumed child only descriptors are closed.
    if (go >= 0) {
      // Never resumed: the child has run nothing of the program.
      kill(pid, SIGKILL);
      reap();
    }
    close_fd(go);
    close_fd(error);
  }
};

SuspendedProcess::SuspendedProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
SuspendedProcess::SuspendedProcess(SuspendedProcess&&) noexcept = default;
SuspendedProcess& SuspendedProcess::operator=(SuspendedProcess&&) noexcept = default;
SuspendedProcess::~SuspendedProcess() = default;

std::uint32_t SuspendedProcess::pid() const { return std::uint32_t(state_->pid); }

std::optional<std::string> SuspendedProcess::resume() {
  State& s = *state_;
  if (s.go < 0) return std::string("already resumed");
  const char word = 'x';
  ssize_t sent;
  do {
    // If the child has died, MSG_NOSIGNAL makes this fail with EPIPE instead of raising SIGPIPE,
    // which by default would end this process.
    sent = send(s.go, &word, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // Saved now because the close and the reads below can change errno.
  const int send_error = errno;
  s.close_fd(s.go);
  // The pipe ends at the exec (closed on exec) or carries the exec's errno.
  int code = 0;
  std::size_t got = 0;
  while (got < sizeof code) {
    const ssize_t n = read(s.error, reinterpret_cast<char*>(&code) + got, sizeof code - got);
    if (n < 0 && errno == EINTR) continue;
    // A successful exec closes the child's write end, so the read gives 0 with nothing received;
    // four bytes mean the exec failed.
    if (n <= 0) break;
    got += std::size_t(n);
  }
  s.close_fd(s.error);
  if (sent != 1) {
    s.reap();
    return os_error_text(std::uint32_t(send_error));
  }
  if (got == sizeof code) {
    // The child ends itself after a failed exec; reaping it here leaves its status ready for a
    // later wait().
    s.reap();
    return os_error_text(std::uint32_t(code));
  }
  return std::nullopt;
}

std::uint32_t SuspendedProcess::wait() {
  State& s = *state_;
  // A held child waits for the word and would not end, so waiting for it here would block.
  if (s.go >= 0) return 1;
  s.reap();
  return exit_code_of(s.status);
}

Result<SuspendedProcess> start_suspended(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Everything the child needs is made before the fork: it calls only async-signal-safe
  // functions (this process has other threads).
  ArgumentVector argv(program, args);

  int word[2] = {-1, -1};
  Pipe error;
  // A socket pair and not a pipe, since resume() needs send() and its MSG_NOSIGNAL flag.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, word) != 0) return err(last_os_error_text());
  auto state = std::make_unique<SuspendedProcess::State>();
  state->go = word[0];
  if (pipe2(error.fd, O_CLOEXEC) != 0) {
    const std::string text = last_os_error_text();
    close(word[1]);
    close(word[0]);
    // Keeps the State destructor from its kill: pid is still -1, and kill(-1, SIGKILL) would hit
    // every process this one may signal. The same holds after a failed fork.
    state->go = -1;
    return err(text);
  }
  const pid_t pid = fork();
  if (pid < 0) {
    const std::string text = last_os_error_text();
    close(word[1]);
    close(word[0]);
    state->go = -1;
    return err(text);
  }
  if (pid == 0) {
    // If the child kept its copy of the parent's end, the read below would not notice the parent
    // going away.
    close(word[0]);
    close(error.fd[0]);
    char c = 0;
    ssize_t n;
    do {
      n = read(word[1], &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) _exit(127);  // the parent went away before the word
    execv(argv.pointers[0], argv.pointers.data());
    const int code = errno;
    (void)!write(error.fd[1], &code, sizeof code);
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  close(word[1]);
  // Must be closed before resume(), whose read would otherwise wait on the parent's own write end
  // after a successful exec.
  error.close_end(1);
  state->pid = pid;
  state->error = error.fd[0];
  // The State owns this end now, so the Pipe must not close it too.
  error.fd[0] = -1;
  return SuspendedProcess(std::move(state));
}

std::uint32_t current_process_id() { return std::uint32_t(getpid()); }

namespace {

// Reads a small /proc file whole into `buf` (at most size - 1 bytes); false when it cannot be
// opened or read.
bool read_small(const char* path, char* buf, std::size_t size, std::size_t& len) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  len = 0;
  while (len + 1 < size) {
    const ssize_t n = ::read(fd, buf + len, size - 1 - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    len += std::size_t(n);
  }
  ::close(fd);
  return len > 0;
}

// "pid (comm) state ppid ... starttime(22nd field) ..."; comm may hold ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // Searching from both ends keeps a name with parentheses whole: "7 (a) b) S 1" gives the name
  // "a) b".
  const std::size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat s;
  s.comm = std::string(text.substr(open + 1, close - open - 1));
  // The fields after the name, from field 3 (state) to field 22 (start time).
  std::string_view rest = text.substr(close + 1);
  std::string_view f[20];
  std::size_t count = 0;
  while (count < 20) {
    const std::size_t b = rest.find_first_not_of(" \n");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    // The last field may have no separator after it; min turns npos into the remaining length.
    const std::size_t e = std::min(rest.find_first_of(" \n"), rest.size());
    f[count++] = rest.substr(0, e);
    rest.remove_prefix(e);
  }
  if (count < 20) return std::nullopt;
  auto number = [](std::string_view v, std::uint64_t& out) {
    return std::from_chars(v.data(), v.data() + v.size(), out).ec == std::errc();
  };
  std::uint64_t ppid = 0;
  // f[0] is field 3, so field n is f[n - 3]: the parent's id, field 4, is f[1] and the start time,
  // field 22, is f[19].
  if (!number(f[1], ppid) || ppid > UINT32_MAX || !number(f[19], s.start)) return std::nullopt;
  s.state = f[0][0];
  s.ppid = std::uint32_t(ppid);
  return s;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(const char* path) {
  char text[4096];
  std::size_t len = 0;
  if (!read_small(path, text, sizeof text, len)) return std::nullopt;
  return parse_proc_stat(std::string_view(text, len));
}

std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  char path[48];
  // The longest id has 10 digits, giving 21 characters and a null, well within the buffer.
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  return read_proc_stat(path);
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  const auto st = read_proc_stat(pid);
  // A zombie still has a stat file but no longer counts as running.
  if (!st || st->ended()) return std::nullopt;
  return st->start;
}

std::optional<std::string> boot_id() {
  char text[64];
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view id = trim(std::string_view(text, std::size_t(n)));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::optional<std::filesystem::path> system_program_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    // In the last entry colon is npos, and substr then takes all that remains.
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry would mean the current folder, which is never searched.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st {};
      // access() alone would also accept a directory, where the execute bit means search
      // permission. stat() follows links, so a link to a program counts.
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> running_program_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

void lower_own_priority() {
  (void)setpriority(PRIO_PROCESS, 0, 19);
}

namespace {

// Spawns the program by its path (never searched for) on this process's streams: its pid.
Result<pid_t> spawn_plain(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ArgumentVector argv(program, args);
  pid_t pid = 0;
  // With no file actions the child inherits the standard streams as they are.
  const int rc = posix_spawn(&pid, argv.pointers[0], nullptr, nullptr, argv.pointers.data(), environ);
  if (rc != 0) return err(os_error_text(std::uint32_t(rc)));
  return pid;
}

}  // namespace

Result<std::uint32_t> run_process_inherited(const std::filesystem::path& program,
                                            const std::vector<std::string>& args) {
  auto pid = spawn_plain(program, args);
  if (!pid) return err(pid.error());
  int status = 0;
  // No pipe needs draining here, so the wait can follow the spawn directly; it is repeated when a
  // signal interrupts it.
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_code_of(status);
}

Result<bool> start_process(const std::filesystem::path& program) {
  auto pid = spawn_plain(program, {});
  if (!pid) return err(pid.error());
  return true;
}

}  // namespace vl
