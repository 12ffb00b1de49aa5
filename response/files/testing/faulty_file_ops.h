#pragma once
// Test helper: the real file system with one step made to fail on request, and a count of the
// steps that change something. Safe to share between threads once the faults are set.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "response/files/file_ops.h"

namespace vl::response::testing {

enum class FsStep {
  Read,
  CreateDirs,
  WriteNew,
  WriteTemp,
  Append,
  Truncate,
  LinkNew,
  Replace,
  MoveNew,
  Remove,
  Flush,
  SyncFiles,  // fails for the files `when` picks
  SyncDirs,   // fails for the folders `when` picks
};

class FaultyFileOps : public vl::response::FileOps {
 public:
  // The step fails (with `kind`) when `when` holds for its first path; empty `when`: always.
  void fail(FsStep step, vl::response::FsErrorKind kind = vl::response::FsErrorKind::Other,
            std::function<bool(const std::filesystem::path&)> when = nullptr) {
    faults_[step] = {kind, std::move(when)};
  }
  void clear() {
    faults_.clear();
    replace_effect_ = nullptr;
  }
  // Called before every step with the step and its first path (a sync: with each of its files
  // or folders, all before the sync), outside the lock: a crash test ends the process there.
  void before_each(std::function<void(FsStep, const std::filesystem::path&)> hook) { hook_ = std::move(hook); }
  int calls(FsStep step) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find(step);
    return it == calls_.end() ? 0 : it->second;
  }
  // Steps that change the file system, failed ones included.
  int changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto [s, c] : calls_)
      if (s != FsStep::Read && s != FsStep::Flush) n += c;
    return n;
  }

  vl::response::FsResult<std::string> read(const std::filesystem::path& f, std::uint64_t max) override {
    if (auto e = hit(FsStep::Read, f)) return vl::Err<vl::response::FsError>{*e};
    return real().read(f, max);
  }
  vl::response::FsResult<vl::response::Done> create_dirs(const std::filesystem::path& d,
                                                         vl::response::NewDirs access) override {
    if (auto e = hit(FsStep::CreateDirs, d)) return vl::Err<vl::response::FsError>{*e};
    return real().create_dirs(d, access);
  }
  vl::response::FsResult<vl::response::FileStamp> stamp(const std::filesystem::path& f) override {
    return real().stamp(f);
  }
  vl::response::FsResult<vl::response::Done> write_new(const std::filesystem::path& f, std::string_view b, bool durable) override {
    if (auto e = hit(FsStep::WriteNew, f)) return vl::Err<vl::response::FsError>{*e};
    return real().write_new(f, b, durable);
  }
  // The copy reads its source (the Read step) and writes a new file (the WriteNew step).
  vl::Result<vl::response::CopyDone, vl::response::CopyError> copy_new(const std::filesystem::path& source,
                                                         const std::filesystem::path& dest, std::uint64_t max,
                                                         vl::response::CopySync sync) override {
    if (auto e = hit(FsStep::Read, source)) return vl::Err<vl::response::CopyError>{vl::response::CopyError{true, *e}};
    if (auto e = hit(FsStep::WriteNew, dest)) return vl::Err<vl::response::CopyError>{vl::response::CopyError{false, *e}};
    return real().copy_new(source, dest, max, sync);
  }
  vl::response::FsResult<vl::response::Done> flush(const std::filesystem::path& f) override {
    if (auto e = hit(FsStep::Flush, f)) return vl::Err<vl::response::FsError>{*e};
    return real().flush(f);
  }
  vl::response::FsResult<vl::response::Done> write_temp(const std::filesystem::path& f, std::string_view b,
                                                        bool durable) override {
    if (auto e = hit(FsStep::WriteTemp, f)) {
      real().write_temp(f, b.substr(0, b.size() / 2), durable);  // a half-written temporary file
      return vl::Err<vl::response::FsError>{*e};
    }
    return real().write_temp(f, b, durable);
  }
  vl::response::FsResult<vl::response::Done> write_temp_as(const std::filesystem::path& f, std::string_view b,
                                                           bool durable, const vl::response::FileOwnership& owner) override {
    if (auto e = hit(FsStep::WriteTemp, f)) {
      real().write_temp_as(f, b.substr(0, b.size() / 2), durable, owner);  // a half-written temporary file
      return vl::Err<vl::response::FsError>{*e};
    }
    return real().write_temp_as(f, b, durable, owner);
  }
  std::vector<vl::response::FsResult<vl::response::Done>> sync_files(
      const std::vector<std::filesystem::path>& files) override {
    if (hook_)
      for (const auto& f : files) hook_(FsStep::SyncFiles, f);
    return sync_each(FsStep::SyncFiles, files, real().sync_files(files));
  }
  std::vector<vl::response::FsResult<vl::response::Done>> sync_dirs(
      const std::vector<std::filesystem::path>& dirs) override {
    if (hook_)
      for (const auto& d : dirs) hook_(FsStep::SyncDirs, d);
    return sync_each(FsStep::SyncDirs, dirs, real().sync_dirs(dirs));
  }
  // A failing append writes the first half of its bytes first when torn_appends() is set (a disk
  // that fills up during the write).
  vl::response::FsResult<std::uint64_t> append(const std::filesystem::path& f, std::string_view b, bool durable) override {
    if (auto e = hit(FsStep::Append, f)) {
      if (torn_appends_) real().append(f, b.substr(0, b.size() / 2), durable);
      return vl::Err<vl::response::FsError>{*e};
    }
    return real().append(f, b, durable);
  }
  void torn_appends(bool on) { torn_appends_ = on; }
  vl::response::FsResult<vl::response::Done> truncate(const std::filesystem::path& f, std::uint64_t size) override {
    if (auto e = hit(FsStep::Truncate, f)) return vl::Err<vl::response::FsError>{*e};
    return real().truncate(f, size);
  }
  vl::response::FsResult<vl::response::Done> link_new(const std::filesystem::path& a, const std::filesystem::path& b,
                                                      bool durable) override {
    if (auto e = hit(FsStep::LinkNew, a)) return vl::Err<vl::response::FsError>{*e};
    return real().link_new(a, b, durable);
  }
  // A failing replace first runs the effect set with on_failed_replace, if any (what the system
  // may have done before it failed, such as the target moved to the backup name).
  vl::response::FsResult<vl::response::Done> replace(const std::filesystem::path& t, const std::filesystem::path& target,
                                                     const std::filesystem::path& backup, bool durable) override {
    if (auto e = hit(FsStep::Replace, t)) {
      if (replace_effect_) replace_effect_(t, target, backup);
      return vl::Err<vl::response::FsError>{*e};
    }
    return real().replace(t, target, backup, durable);
  }
  // The same step as replace (a failure set for Replace fails it too).
  vl::response::FsResult<vl::response::Done> replace_if_unchanged(const std::filesystem::path& t,
                                                                  const std::filesystem::path& target,
                                                                  const std::filesystem::path& backup,
                                                                  const vl::response::FileStamp& expected,
                                                                  bool durable) override {
    if (auto e = hit(FsStep::Replace, t)) {
      if (replace_effect_) replace_effect_(t, target, backup);
      return vl::Err<vl::response::FsError>{*e};
    }
    return real().replace_if_unchanged(t, target, backup, expected, durable);
  }
  // A failure effect stands for a system whose replace passes through the backup name.
  bool replace_uses_backup() const override { return replace_effect_ || real().replace_uses_backup(); }
  using ReplaceEffect = std::function<void(const std::filesystem::path& temp, const std::filesystem::path& target,
                                           const std::filesystem::path& backup)>;
  void on_failed_replace(ReplaceEffect effect) { replace_effect_ = std::move(effect); }
  vl::response::FsResult<vl::response::Done> move_new(const std::filesystem::path& t, const std::filesystem::path& target,
                                                      bool durable) override {
    if (auto e = hit(FsStep::MoveNew, t)) return vl::Err<vl::response::FsError>{*e};
    return real().move_new(t, target, durable);
  }
  vl::response::FsResult<vl::response::Done> remove(const std::filesystem::path& f) override {
    if (auto e = hit(FsStep::Remove, f)) return vl::Err<vl::response::FsError>{*e};
    return real().remove(f);
  }
  // The same step as remove (a failure set for Remove fails it too).
  vl::response::FsResult<vl::response::Done> remove_if_unchanged(const std::filesystem::path& f,
                                                                 const std::filesystem::path& aside,
                                                                 const vl::response::FileStamp& expected) override {
    if (auto e = hit(FsStep::Remove, f)) return vl::Err<vl::response::FsError>{*e};
    return real().remove_if_unchanged(f, aside, expected);
  }
  vl::response::FsResult<std::vector<std::string>> list(const std::filesystem::path& d) override { return real().list(d); }
  bool is_dir(const std::filesystem::path& p) override { return real().is_dir(p); }
  vl::response::FsResult<std::uint64_t> modified_time(const std::filesystem::path& f) override {
    return real().modified_time(f);
  }
  vl::response::FsResult<vl::response::FileIdentity> identity(const std::filesystem::path& f) override {
    return real().identity(f);
  }
  vl::response::FsResult<std::uint64_t> link_count(const std::filesystem::path& f) override {
    return real().link_count(f);
  }

 private:
  struct Fault {
    vl::response::FsErrorKind kind;
    std::function<bool(const std::filesystem::path&)> when;
  };
  static vl::response::FileOps& real() { return vl::response::system_file_ops(); }
  // A sync of several files or folders: the real sync, then the picked ones made to fail.
  std::vector<vl::response::FsResult<vl::response::Done>> sync_each(
      FsStep step, const std::vector<std::filesystem::path>& paths,
      std::vector<vl::response::FsResult<vl::response::Done>> results) {
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (auto e = hit(step, paths[i], false)) results[i] = vl::Err<vl::response::FsError>{*e};
    return results;
  }
  std::optional<vl::response::FsError> hit(FsStep step, const std::filesystem::path& p, bool call_hook = true) {
    if (hook_ && call_hook) hook_(step, p);
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_[step];
    auto it = faults_.find(step);
    if (it == faults_.end() || (it->second.when && !it->second.when(p))) return std::nullopt;
    return vl::response::FsError{it->second.kind, "injected failure"};
  }
  std::map<FsStep, Fault> faults_;
  ReplaceEffect replace_effect_;
  bool torn_appends_ = false;
  std::map<FsStep, int> calls_;
  std::function<void(FsStep, const std::filesystem::path&)> hook_;
  mutable std::mutex mutex_;
};

}  // namespace vl::response::testing
