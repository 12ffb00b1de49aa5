/*
 * Keeps boolean switches in one JSON file and lets a running process follow the arm switch. A
 * write goes through update_setting, which takes the lock file, reads the document, changes one
 * key and replaces the file by way of a temporary one. Reads go through read_settings and
 * bool_setting, where a problem with the file ends in the caller's fallback instead of an error.
 * ArmWatcher repeats such a read on its own thread and hands a changed value to the shared
 * ArmTarget; its mutex guards the stop flag.
 */
#include "state/settings.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "common/data_dir.h"
#include "common/file_lock.h"
#include "common/stored_file.h"
#include "common/json.h"
#include "common/local_time.h"
#include "common/text.h"

namespace vl::state {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void print_line(std::FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  // Flushed at once, so a line reaches a log file or pipe even while the process goes on running.
  std::fflush(f);
}

int set_command(std::optional<std::string> failure, const std::string& success, std::FILE* out,
                std::FILE* err) {
  if (failure) {
    print_line(err, fmt::format("could not write settings ({}); run elevated\n", *failure));
    return 1;
  }
  print_line(out, success);
  return 0;
}

std::filesystem::path beside_settings(const std::filesystem::path& file, const char* suffix) {
  std::filesystem::path p = file;
  p += suffix;
  return p;
}

// An error from status counts as missing, while a folder at this path counts as there.
bool settings_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

// The writers' read-modify-write, under their lock. With `only_when_missing` nothing is written
// when the file exists once the lock is held.
std::optional<std::string> update_setting(std::string_view key, bool value, bool only_when_missing) {
  const std::filesystem::path path = settings_path();
  // The lock file lies in this folder, so the folder has to exist before the lock can be taken.
  if (path.has_parent_path())
    if (auto e = vl::create_folders(path.parent_path())) return e;
  auto lock = vl::FileLock::acquire(settings_lock_path());
  if (!lock) return lock.error();
  if (only_when_missing && settings_file_exists(path)) return std::nullopt;

  vl::FileRead read = vl::read_file_capped(path, kMaxSettingsBytes);
  std::optional<nlohmann::json> doc;
  // Stays false for a missing file, which leaves nothing to move aside.
  bool set_aside = false;
  switch (read.status) {
    case vl::ReadStatus::ok:
      doc = parse_settings(read.bytes);
      set_aside = !settings_document_usable(doc);
      break;
    case vl::ReadStatus::too_large:
      set_aside = true;
      break;
    case vl::ReadStatus::unreadable:
      // A file that is there but cannot be read is not replaced blindly: its members would go.
      if (settings_file_exists(path)) return read.error;
      break;
  }
  // A file whose members cannot be kept (not one JSON document, larger than the cap, or a value
  // that holds no members) is kept aside for the administrator rather than lost.
  if (set_aside)
    if (auto e = vl::rename_replacing(path, settings_bad_path())) return e;
  // A missing file, a null document and one just set aside all start from an empty object here. An
  // object keeps its other members: {"a": 1} with report_home set to true becomes {"a": 1,
  // "report_home": true}.
  if (!doc || !doc->is_object()) doc = nlohmann::json::object();
  (*doc)[std::string(key)] = value;
  return vl::replace_file(path, settings_temp_path(), settings_text(*doc));
}

}  // namespace

std::filesystem::path settings_path() { return vl::vellacort_dir() / "settings.json"; }
std::filesystem::path settings_temp_path() { return beside_settings(settings_path(), ".tmp"); }
std::filesystem::path settings_lock_path() { return beside_settings(settings_path(), ".lock"); }
std::filesystem::path settings_bad_path() { return beside_settings(settings_path(), ".bad"); }

std::optional<nlohmann::json> parse_settings(std::string_view bytes) {
  // A result from utf8_check means the bytes are not UTF-8. The byte-order mark is itself valid
  // UTF-8, so checking before it is stripped does not reject it.
  if (vl::utf8_check(bytes)) return std::nullopt;
  while (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  auto doc = vl::parse_json(bytes);
  if (!doc) return std::nullopt;
  return std::move(doc).value();
}

// An empty optional means the bytes did not parse. A list, string, number or boolean did parse but
// has no members to which a key could be added, so it is refused too.
bool settings_document_usable(const std::optional<nlohmann::json>& doc) {
  return doc && (doc->is_object() || doc->is_null());
}

std::optional<nlohmann::json> read_settings() {
  const std::filesystem::path path = settings_path();
  vl::FileRead r = vl::read_file_capped(path, kMaxSettingsBytes);
  if (r.status == vl::ReadStatus::unreadable) {
    // Where a rename cannot replace a file that is open, a writer moves the old file aside
    // first, and for that moment there is none. Looking again while holding the writers' lock
    // (when there is one) cannot fall into a write.
    if (auto lock = vl::FileLock::acquire_existing(settings_lock_path()))
      r = vl::read_file_capped(path, kMaxSettingsBytes);
  }
  // Too large, or still unreadable after the second look: callers cannot tell these from a missing
  // file.
  if (r.status != vl::ReadStatus::ok) return std::nullopt;
  return parse_settings(r.bytes);
}

// No conversion takes place: 1, "true" and null all give the fallback, as does a missing key.
bool bool_setting(const std::optional<nlohmann::json>& doc, std::string_view key, bool fallback) {
  if (!doc || !doc->is_object()) return fallback;
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

bool behavioural_arm_enabled(bool fallback) {
  return bool_setting(read_settings(), kBehaviouralArmKey, fallback);
}
bool report_home_enabled(bool fallback) { return bool_setting(read_settings(), kReportHomeKey, fallback); }
bool auto_update_enabled(bool fallback) { return bool_setting(read_settings(), kAutoUpdateKey, fallback); }

std::string settings_text(const nlohmann::json& doc) {
  // A key passed to write_setting has not been through the UTF-8 check. The replace handler writes
  // a substitute character for bad bytes where the default handler would throw.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> write_setting(std::string_view key, bool value) {
  return update_setting(key, value, false);
}

std::optional<std::string> set_behavioural_arm(bool on) { return write_setting(kBehaviouralArmKey, on); }
std::optional<std::string> set_report_home(bool on) { return write_setting(kReportHomeKey, on); }

std::optional<std::string> ensure_settings_file(bool report_home_default) {
  // Spares the lock and the folder creation when the file is already there. Another writer may
  // still create it after this check, which is why update_setting looks again under the lock.
  if (settings_file_exists(settings_path())) return std::nullopt;
  return update_setting(kReportHomeKey, report_home_default, true);
}

int cmd_set_arm(bool on, std::FILE* out, std::FILE* err) {
  return set_command(
      set_behavioural_arm(on),
      fmt::format("ransomware response {}\n",
                  on ? "ON -- a confirmed detection is stopped, its files restored, and its "
                       "relaunch blocked"
                     : "OFF -- detections are recorded but nothing is stopped automatically"),
      out, err);
}

int cmd_set_report_home(bool on, std::FILE* out, std::FILE* err) {
  return set_command(set_report_home(on), fmt::format("cloud reporting {}\n", on ? "ON" : "OFF"),
                     out, err);
}

// The fallback applies on every pass, so removing the key or damaging the file moves the flag back
// to the fallback; the last value read is not kept.
bool apply_arm_setting(ArmTarget& target, bool fallback, std::FILE* out) {
  const bool value = behavioural_arm_enabled(fallback);
  if (value == target.armed()) return false;
  target.exchange_armed(value);
  print_line(out, fmt::format("[{}] behavioural response: {} (settings change, applied live)\n",
                              vl::local_timestamp(), value ? kArmedText : kDisarmedText));
  return true;
}

ArmWatcher::ArmWatcher(std::shared_ptr<ArmTarget> target, bool fallback,
                       std::chrono::milliseconds period, std::FILE* out)
    : target_(std::move(target)), fallback_(fallback), period_(period), out_(out) {}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined first.
ArmWatcher::~ArmWatcher() { stop(); }

std::optional<std::string> ArmWatcher::start() {
  // A second start while the thread exists counts as success and creates no other thread.
  if (thread_.joinable()) return std::nullopt;
  try {
    // The thread uses this object through a plain pointer, so the object must stay in place until
    // stop() has joined it.
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void ArmWatcher::stop() {
  {
    // Set under the mutex, so the change cannot fall between the loop's test of the flag and its
    // going to sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The check makes a repeated stop() harmless, such as an explicit call followed by the
  // destructor.
  if (thread_.joinable()) thread_.join();
}

// Waits before its first pass, because start_arm_watcher has already applied the switch. With a
// period of 5000 ms a change is picked up about five seconds later at most, plus the time of the
// pass.
void ArmWatcher::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, period_, [this] { return stop_; })) return;
    // Released during the file access and printing, so stop() can set the flag meanwhile; it then
    // waits in join for the pass to finish.
    lock.unlock();
    try {
      apply_arm_setting(*target_, fallback_, out_);
    } catch (...) {
      // One failed pass (out of memory, say) leaves the flag as it is; the next pass tries again.
    }
    lock.lock();
  }
}

std::unique_ptr<ArmWatcher> start_arm_watcher(bool fallback, std::shared_ptr<ArmTarget> target,
                                              std::chrono::milliseconds period, std::FILE* out,
                                              std::FILE* err) {
  const bool armed = behavioural_arm_enabled(fallback);
  // Stored before the thread exists, so the target has the right state on return even if the
  // thread cannot be created.
  target->exchange_armed(armed);
  if (armed) print_line(out, fmt::format("behavioural response: {}\n", kArmedText));
  auto watcher = std::make_unique<ArmWatcher>(std::move(target), fallback, period, out);
  if (auto e = watcher->start())
    print_line(err, fmt::format("arm watcher could not start ({}); a change of the arm switch "
                                "takes effect at the next start\n",
                                *e));
  // Returned even when the start failed; running() is then false.
  return watcher;
}

}  // namespace vl::state
