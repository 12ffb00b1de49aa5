#pragma once
// The administrator's switches in "settings.json" in the data folder: typed readers with the
// caller's default, the one-key writer, the set-arm and set-report-home commands, and the arm
// watcher that applies a changed arm switch to the running behaviour response.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vl::state {

// The file is a handful of members; anything larger is not read (the readers use their
// defaults and a write starts from an empty object).
inline constexpr std::uint64_t kMaxSettingsBytes = 1 << 20;

inline constexpr const char* kBehaviouralArmKey = "behavioural_arm";
inline constexpr const char* kReportHomeKey = "report_home";
inline constexpr const char* kAutoUpdateKey = "auto_update";

// <data folder>\Vellacort\settings.json. Computing it creates nothing.
std::filesystem::path settings_path();
// Beside it: "settings.json.tmp", the new bytes before they are renamed over the file;
// "settings.json.lock", the writers' lock (between processes); "settings.json.bad", the last file
// a writer found unusable and set aside.
std::filesystem::path settings_temp_path();
std::filesystem::path settings_lock_path();
std::filesystem::path settings_bad_path();

// The document in `bytes`: UTF-8, any number of leading U+FEFF skipped, then exactly one JSON
// document (white space around it allowed). Empty for anything else.
std::optional<nlohmann::json> parse_settings(std::string_view bytes);
// The settings file's document (any JSON value); empty when the file is missing, unreadable,
// larger than kMaxSettingsBytes, not UTF-8 or not one JSON document. Readers share the file with
// everyone and take no lock, except when the file cannot be opened: then they look once more
// holding the writers' lock (when its file exists), since a writer on a system without POSIX
// renames may have moved the file aside for a moment.
std::optional<nlohmann::json> read_settings();

// A document whose members a write keeps: an object, or null (no members yet).
bool settings_document_usable(const std::optional<nlohmann::json>& doc);

// The key's value when `doc` is an object holding it as a JSON boolean, else `fallback`.
bool bool_setting(const std::optional<nlohmann::json>& doc, std::string_view key, bool fallback);
// Each reads the file anew; every problem gives the default.
bool behavioural_arm_enabled(bool fallback);
bool report_home_enabled(bool fallback);
bool auto_update_enabled(bool fallback);

// The file's bytes for a document: two-space indentation, keys in ascending order, no newline
// after the closing brace, "{}" for an empty object.
std::string settings_text(const nlohmann::json& doc);

// Read, set one key to a JSON boolean, write back. Writers take the lock beside the file, so
// two writers (processes or threads) never lose each other's keys; the new bytes are written to
// the temporary file and renamed over the file, so a reader sees the old file or the new one,
// whole, and a crash leaves one of them. A missing or null document starts from an empty
// object. A file that is not one JSON document, is larger than kMaxSettingsBytes or holds a
// value that is not an object is renamed to the ".bad" file first (replacing an older one) and
// the write starts from an empty object. A file that is there but cannot be read is left alone
// and its error returned. Empty on success, else the system's error text.
std::optional<std::string> write_setting(std::string_view key, bool value);
std::optional<std::string> set_behavioural_arm(bool on);
std::optional<std::string> set_report_home(bool on);
// Writes report_home = `report_home_default` only when the file cannot be inspected (missing),
// checked again under the writers' lock.
std::optional<std::string> ensure_settings_file(bool report_home_default);

// The commands; each gives the exit code (0, or 1 when the file could not be written).
int cmd_set_arm(bool on, std::FILE* out, std::FILE* err);
int cmd_set_report_home(bool on, std::FILE* out, std::FILE* err);

// What the arm watcher switches: the behaviour response's arm flag (an atomic byte).
class ArmTarget {
 public:
  virtual ~ArmTarget() = default;
  virtual bool armed() const = 0;
  // Stores the value atomically and gives the previous one.
  virtual bool exchange_armed(bool value) = 0;
};

// The log texts of the two arm states.
inline constexpr const char* kArmedText =
    "ARMED -- a detection kills the tree, restores files, and blocks respawn";
inline constexpr const char* kDisarmedText =
    "disarmed -- detections are recorded, nothing is stopped automatically";

// One pass of the watcher: reads the arm switch (with `fallback`), and when it differs from the
// target's flag stores it and prints the change line to `out`. True when it changed the flag.
bool apply_arm_setting(ArmTarget& target, bool fallback, std::FILE* out);

// The arm watcher thread. It holds its own reference to the target; destroying the watcher
// (or stop()) ends the thread and joins it.
class ArmWatcher {
 public:
  ArmWatcher(std::shared_ptr<ArmTarget> target, bool fallback, std::chrono::milliseconds period,
             std::FILE* out);
  ~ArmWatcher();
  ArmWatcher(const ArmWatcher&) = delete;
  ArmWatcher& operator=(const ArmWatcher&) = delete;

  // Starts the thread; empty on success, else why it could not be created.
  std::optional<std::string> start();
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  void loop();

  std::shared_ptr<ArmTarget> target_;
  bool fallback_;
  std::chrono::milliseconds period_;
  std::FILE* out_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

inline constexpr std::chrono::milliseconds kArmWatchPeriod{5000};

// Applies the arm switch once (printing the ARMED line when armed), then starts the watcher,
// which re-reads the switch every `period`. When the thread cannot be created this is said on
// `err` and the flag simply stays as set now. The caller keeps the watcher alive as long as the
// switch should be followed.
std::unique_ptr<ArmWatcher> start_arm_watcher(bool fallback, std::shared_ptr<ArmTarget> target,
                                              std::chrono::milliseconds period = kArmWatchPeriod,
                                              std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace vl::state
