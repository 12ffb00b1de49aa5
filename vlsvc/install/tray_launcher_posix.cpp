// The tray as a child process.
#include <spawn.h>
#include <unistd.h>

#include <string>

#include "vlsvc/install/tray_launcher.h"

extern char** environ;

namespace vl::svc {
namespace {

// The tray started by its path, in its own folder, with this process's streams: 0 or the error code.
int spawn_in_folder(const std::filesystem::path& tray) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, tray.parent_path().c_str());
  std::string program = tray.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

// No user sessions here: the tray starts as a child of this process, in its own folder, in this
// process's session.
class PosixTrayLauncher final : public TrayLauncher {
 public:
  std::optional<std::uint32_t> active_console_session() override { return std::uint32_t(::getsid(0)); }

  Launch launch_as_session_user(std::uint32_t, const std::filesystem::path& tray) override {
    if (int rc = spawn_in_folder(tray); rc != 0) return {Outcome::Failed, std::uint32_t(rc)};
    return {Outcome::Started, 0};
  }
};

}  // namespace

std::unique_ptr<TrayLauncher> make_system_tray_launcher() { return std::make_unique<PosixTrayLauncher>(); }

const char* tray_program_name() { return "vltray"; }

}  // namespace vl::svc
