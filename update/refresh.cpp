// The definitions refresh, its command and its thread.
#include "update/refresh.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/definitions/definitions.h"
#include "update/update.h"

namespace vl::update {

RefreshEnv default_refresh_env() {
  RefreshEnv env;
  env.https = &net::system_https();
  env.host = update_host();
  env.key_hex = std::string(definitions::builtin_definitions_key());
  env.stored = definitions::stored_definitions_path();
  env.stored_tmp = definitions::stored_definitions_temp_path();
  return env;
}

Result<bool> refresh_definitions(definitions::LiveDefinitions& live, const RefreshEnv& env) {
  auto body = env.https->get(env.host, kDefinitionsPath, kDefinitionsCap);
  if (!body) return err("fetch: " + body.error().debug_text());
  // Nothing in the body is used until it verifies; a failure here leaves the live and the stored
  // copy as they were.
  auto defs = definitions::verify_definitions(env.key_hex, *body);
  if (!defs) return err(defs.error());
  const std::uint64_t live_version = live.version();
  if (defs->version <= live_version) return false;
  // The stored copy may already be newer than the live one (written by `check-defs` while the
  // service ran); it is replaced only by a still newer version.
  auto stored = definitions::load_stored_definitions(env.stored, env.key_hex, nullptr);
  // A stored copy that is missing or does not load counts as older. With live 5, stored 8 and
  // fetched 7, the stored 8 is kept and the live copy moves to 7.
  if (!stored || defs->version > stored->version) {
    // The fetched bytes are stored unchanged, so the later load can verify them with the same key.
    // Storing comes before the live swap: if it fails, the live version stays behind and the next
    // refresh tries again.
    if (auto failure = definitions::store_definitions(env.stored, env.stored_tmp, *body)) {
      return err("store: " + *failure);
    }
  }
  live.replace(std::move(*defs));
  // `defs` has been moved from, so the figures for the message are read back from the live copy.
  auto c = live.counts();
  std::string line = fmt::format(
      "definitions: UPDATED to v{} ({} allow, {} block) -- applied live, no restart\n", c.version,
      c.allow, c.block);
  std::fwrite(line.data(), 1, line.size(), env.out);
  std::fflush(env.out);
  return true;
}

int cmd_check_defs(definitions::LiveDefinitions& live, const RefreshEnv& env, std::FILE* out, std::FILE* err) {
  auto r = refresh_definitions(live, env);
  if (!r) {
    std::fprintf(err, "definitions check failed: %s\n", r.error().c_str());
    std::fflush(err);
    return 1;
  }
  if (*r) {
    std::fputs("definitions updated and stored\n", out);
  } else {
    // The cast makes the argument match `%llu` whatever integer type the version has.
    std::fprintf(out, "definitions already current (v%llu)\n", (unsigned long long)live.version());
  }
  std::fflush(out);
  return 0;
}

// The swap changes only the copy loaded in this process; what lasts beyond the command is the
// stored file.
int cmd_check_defs() {
  auto live = definitions::load_definitions_at_start();
  return cmd_check_defs(*live, default_refresh_env(), stdout, stderr);
}

void definitions_refresh_loop(std::shared_ptr<definitions::LiveDefinitions> live,
                              std::function<RefreshEnv()> env, RefreshSleep sleep) {
  if (!sleep(kFirstRefresh)) return;
  for (;;) {
    // Building the environment in each round lets a changed update host take effect without a
    // restart.
    RefreshEnv e = env();
    auto r = refresh_definitions(*live, e);
    if (!r) {
      std::string line = fmt::format("definitions: check failed ({}); will retry\n", r.error());
      std::fwrite(line.data(), 1, line.size(), e.out);
      std::fflush(e.out);
    }
    // A failed round waits the full period too; there is no quicker retry.
    if (!sleep(kRefreshPeriod)) return;
  }
}

namespace {

class ThreadRefresh final : public DefinitionsRefresh {
 public:
  explicit ThreadRefresh(std::function<void(RefreshSleep)> body) {
    // The thread starts in the constructor body, when the mutex, the condition variable and the
    // flag it uses already exist. It captures `this`, so the object must stay at one address.
    thread_ = std::thread([this, body = std::move(body)] {
      body([this](std::chrono::seconds d) {
        std::unique_lock lock(mu_);
        // The predicate covers a stop that came before the wait as well as spurious wake-ups,
        // which go on waiting for the rest of `d`.
        cv_.wait_for(lock, d, [this] { return stopping_; });
        return !stopping_;
      });
    });
  }
  // Destroying a `std::thread` that is still joinable terminates the process, so the destructor
  // has to join.
  ~ThreadRefresh() override { stop(); }
  // The flag is set under the mutex so the wake-up cannot fall between the waiter's check and its
  // sleep. The lock is released before the join, because the waiter needs it to return. A body in
  // the middle of a check is not interrupted: stop() waits until it returns. A second call finds
  // nothing to join. The body itself must not call this, as a thread cannot join itself.
  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DefinitionsRefresh> spawn_stoppable(std::function<void(RefreshSleep)> body) {
  return std::make_unique<ThreadRefresh>(std::move(body));
}

std::unique_ptr<DefinitionsRefresh> spawn_definitions_refresh(std::shared_ptr<definitions::LiveDefinitions> live) {
  // The closure shares ownership of `live`, so the definitions exist for as long as the thread can
  // use them.
  return spawn_stoppable([live = std::move(live)](RefreshSleep sleep) {
    definitions_refresh_loop(live, default_refresh_env, std::move(sleep));
  });
}

}  // namespace vl::update
