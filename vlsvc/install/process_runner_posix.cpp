// Child programs on PATH, and the tray as a child process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "vlsvc/install/process_runner.h"

// Runs child programs with posix_spawn. The runner looks system programs up on PATH and waits for
// their exit code, while the tray launcher uses the path it is given and returns at once. Both go
// through the same spawn helper, which hands back a pid or an error number that becomes the
// system's text or the launch's error code. A captured run sets up a pipe, spawns, reads to the
// end of the output and only then collects the exit status.
extern char** environ;

namespace vlsvc {
namespace {

// A child killed by a signal gets 128 plus the signal's number, as shells report it: signal 9
// gives 137.
std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return std::uint32_t(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::uint32_t(128 + WTERMSIG(status));
  return 1;
}

// The pointers borrow the strings' own buffers, so `program` and `args` must outlive the vector.
// The closing null marks the end of the list.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> v;
  v.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// Spawns the program (looked up on PATH when `search`); its pid, or the error code.
vl::Result<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& args, bool search,
                             posix_spawn_file_actions_t* actions) {
  auto argv = argv_of(program, args);
  pid_t pid = -1;
  int rc = search ? posix_spawnp(&pid, program.c_str(), actions, nullptr, argv.data(), environ)
                  : posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself and does not report it through errno.
  if (rc != 0) return vl::Err{rc};
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  // A signal handled in this process can interrupt the wait, which is then simply taken up again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class PosixRunner final : public ProcessRunner {
 public:
  vl::Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args) override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return vl::err(vl::last_os_error_text());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The pipe is close-on-exec, but the copy made on descriptor 1 is not, so the child keeps just
    // that end.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto pid = spawn(program, args, true, &fa);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is closed by now. Left open, it would keep the read loop below from
    // ever seeing the end of the output.
    if (!pid) {
      ::close(fds[0]);
      return vl::err(vl::os_error_text(std::uint32_t(pid.error())));
    }
    Captured c;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      c.out.append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    c.exit_code = exit_code_of(wait_child(*pid));
    return c;
  }

  vl::Result<std::uint32_t> run_inherited(const std::string& program, const std::vector<std::string>& args) override {
    auto pid = spawn(program, args, true, nullptr);
    if (!pid) return vl::err(vl::os_error_text(std::uint32_t(pid.error())));
    return exit_code_of(wait_child(*pid));
  }

  vl::Result<bool> start(const std::filesystem::path& program) override {
    auto pid = spawn(program.string(), {}, false, nullptr);
    if (!pid) return vl::err(vl::os_error_text(std::uint32_t(pid.error())));
    return true;
  }
};

// No user sessions here: the tray starts as a child of this process, in its own folder, in this
// process's session.
class PosixTrayLauncher final : public TrayLauncher {
 public:
  std::optional<std::uint32_t> active_console_session() override { return std::uint32_t(::getsid(0)); }

  Launch launch_as_session_user(std::uint32_t, const std::filesystem::path& tray) override {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The folder changes in the child alone; this process keeps its own current folder.
    posix_spawn_file_actions_addchdir_np(&fa, tray.parent_path().c_str());
    auto pid = spawn(tray.string(), {}, false, &fa);
    posix_spawn_file_actions_destroy(&fa);
    if (!pid) return {Outcome::Failed, std::uint32_t(pid.error())};
    return {Outcome::Started, 0};
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> make_system_process_runner() { return std::make_unique<PosixRunner>(); }
std::unique_ptr<TrayLauncher> make_system_tray_launcher() { return std::make_unique<PosixTrayLauncher>(); }

std::optional<std::filesystem::path> own_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

const char* tray_program_name() { return "vltray"; }

}  // namespace vlsvc
