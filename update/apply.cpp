// Check, download, verify and launch.
#include "update/apply.h"

#include <fmt/format.h>

#include <system_error>

#include "common/hex.h"
#include "common/open_file.h"
#include "common/stored_file.h"
#include "common/text.h"
#include "common/sha256.h"
#include "update/launch.h"
#include "update/signer.h"
#include "state/settings.h"

namespace vl::update {
namespace {

// The explicit flush makes progress such as the "downloading" line show up before the slow step
// that follows, even when `out` is a pipe or a file.
void print(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

ApplyEnv default_apply_env() {
  // `ApplyEnv` holds a bare pointer to the verifier, so the owner is a function-local static: it
  // is built once and outlives the environments handed out here.
  static const auto verifier = trust::make_system_trust_verifier();
  ApplyEnv env;
  env.src = default_update_source();
  env.verifier = verifier.get();
  env.dir = updates_dir();
  env.launch = launch_installer_task;
  return env;
}

Result<bool> check_and_apply_update(const ApplyEnv& env, std::string_view current) {
  auto m = fetch_manifest(env.src);
  if (!m) return err(m.error());
  // Equal versions also end here, so a build never reinstalls itself.
  if (!(parse_version(m->version) > parse_version(current))) return false;
  // The local name is settled before the download starts. It is built from the version: file
  // "Setup" at 1.0.0 is saved as "Vellacort-Setup-1.0.0.exe", while `m->file` goes into the
  // request path.
  auto name = installer_file_name(*m);
  if (!name) return err(name.error());
  print(env.out, fmt::format("update: {} -> {} available; downloading\n", current, m->version));
  auto body = env.src.https->get(env.src.host, "/beta/" + m->file, kInstallerCap);
  if (!body) return err("installer fetch: " + body.error().text());
  std::string got = hex_lower(sha256(*body));
  // The comparison is exact on letter case, so `m->sha256` has to arrive lower-cased from
  // `fetch_manifest`.
  if (got != m->sha256) {
    return err(fmt::format("installer sha256 mismatch (manifest {}, got {}) -- discarded", m->sha256, got));
  }
  // The folder is created only after the hash matched, so a failed fetch or a mismatch leaves no
  // folder behind.
  if (auto failure = create_service_folder(env.dir, FolderAccess::owner_only)) return err("updates dir: " + *failure);
  const auto installer = env.dir / *name;
  // Declared outside the block because the answer is needed after the file handle has been closed.
  bool maker = false;
  {
    // The signature is checked through the handle the bytes were written with: the file that was
    // written, not whatever holds its name by then. It is closed before a delete or the launch.
    auto file = create_file_anew(installer, *body);
    if (!file) return err("write installer: " + file.error());
    maker = verify_installer_signer(*env.verifier, path_text(installer), file->native());
  }
  if (!maker) {
    std::error_code ec;
    std::filesystem::remove(installer, ec);
    return err(std::string("REFUSED: downloaded installer is not Authenticode-signed by Quorvane -- discarded"));
  }
  print(env.out, fmt::format("update: verified {} (signed by Quorvane); launching silent install\n", m->version));
  // On this failure the verified installer stays in the folder; only a refused signer removes it.
  if (auto r = env.launch(installer); !r) return err("launch: " + r.error());
  return true;
}

int cmd_check_update(const ApplyEnv& env, std::FILE* out) {
  auto r = check_and_apply_update(env, kCurrentVersion);
  if (!r) {
    print(out, fmt::format("no update applied: {}\n", r.error()));
    return 1;
  }
  print(out, *r ? std::string("a newer verified build was launched\n")
                : fmt::format("up to date (this build is {})\n", kCurrentVersion));
  return *r ? 0 : 10;
}

void auto_update_loop(std::function<ApplyEnv()> env, std::function<bool()> enabled, std::string current,
                      std::chrono::seconds period, RefreshSleep sleep) {
  if (!sleep(kFirstUpdateCheck)) return;
  for (;;) {
    if (enabled()) {
      // The environment is built anew for each enabled round, and not at all while updates are
      // off.
      ApplyEnv e = env();
      auto r = check_and_apply_update(e, current);
      if (!r) print(e.out, fmt::format("update check failed: {}\n", r.error()));
      // `current` never changes inside the loop, so another round would find the same version
      // newer and launch it a second time.
      if (r && *r) return;
    }
    if (!sleep(period)) return;
  }
}

std::unique_ptr<DefinitionsRefresh> spawn_auto_update(std::string current, std::chrono::seconds period) {
  // The closure owns its copy of `current`, since the thread goes on after this call has returned.
  return spawn_stoppable([current = std::move(current), period](RefreshSleep sleep) {
    auto_update_loop(default_apply_env,
                     [] { return vl::state::bool_setting(vl::state::read_settings(), vl::state::kAutoUpdateKey, true); },
                     current, period, std::move(sleep));
  });
}

}  // namespace vl::update
