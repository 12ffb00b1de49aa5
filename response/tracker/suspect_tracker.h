#pragma once
// The suspect tracker: which processes are watched, what they do to files, and when a process
// tree changes user files fast enough to be treated as ransomware. It implements the event
// sink of the tracing consumers and the verdict sink of the scan workers.
//
// Locks: the tracker lock guards the watched processes, the name map and the trees' detection
// state; the verdict queue has its own lock, so a scan worker never waits on the tracker. The
// queue lock is a leaf: it may be taken while the tracker lock is held, never the other way
// round. The response to a firing tree runs without the tracker lock (it takes it for what it
// reads and stores), so a child the tree starts meanwhile is watched, and added to the driver's
// suspect set, at once.
//
// Two clocks: tick milliseconds (injected) for the verdict queue and process exits; the file
// events' own time stamps for the 10-second window.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "port/driver_command.h"
#include "reports/period_stats.h"
#include "response/events/event_sink.h"
#include "response/pending_verdict.h"
#include "response/kill/container.h"
#include "response/kill/kill.h"
#include "response/respawn_set.h"
#include "response/restore/restore.h"

namespace vl::response::tracker {

using vl::port::DriverCommand;
using vl::port::DriverCommandSender;

inline constexpr std::size_t kMaxPending = 256;
inline constexpr std::uint64_t kVerdictMaxAgeMs = 60000;
inline constexpr std::size_t kMaxProcEvents = 32;
inline constexpr std::size_t kNameMapLimit = 8191;  // an insert beyond this empties the map
inline constexpr std::uint64_t kWindowMs = 10000;
inline constexpr std::size_t kFireFiles = 20;
inline constexpr std::uint64_t kExitedForgetMs = 300000;
inline constexpr std::uint64_t kHousekeepingPeriodMs = 60000;
// A child inherits the watch of a parent that has already exited only this soon after the exit;
// later, the parent pid may belong to an unrelated process.
inline constexpr std::uint64_t kParentExitGraceMs = 5000;
inline constexpr std::string_view kReasonDevWatch = "dev-watch";
// The most names one tree's log keeps (created, renamed and gone each).
inline constexpr std::size_t kMaxTreeNames = 20000;
// The most names the log keeps of one file's renames (its first name and the latest stay).
inline constexpr std::size_t kMaxRenameNames = 64;

enum class FileEventKind : std::uint8_t { Create = 0, Write = 1, Delete = 2, Rename = 3 };
std::string_view kind_name(FileEventKind kind);

struct FileEvent {
  std::uint64_t time_ms = 0;
  FileEventKind kind = FileEventKind::Create;
  std::string path;
};

struct WatchedProc {
  std::optional<std::uint64_t> exited_ms;
  std::string label;
  std::string sha256;
  std::deque<FileEvent> events;
  std::string_view reason;
  double score = 0.0;
  std::uint64_t creates = 0, writes = 0, deletes = 0, renames = 0;
  std::uint32_t parent = 0;
  std::uint32_t root = 0;
  // When the process started (read as it came under watch): with the pid, the process itself.
  std::optional<std::uint64_t> start_time;
  // The tree this process belongs to: a serial given to every new root, so that a root pid
  // reused by an unrelated process starts a new tree.
  std::uint64_t tree = 0;
};

struct TimelineItem {
  std::uint64_t t = 0;
  std::string_view kind;
  std::string detail;
};

struct ResponseResult {
  std::vector<TimelineItem> actions;
  std::string_view outcome;
  // What the response could not do when it acted, for the incident's story: restore lines that
  // did not do their work, and processes of the tree that were not stopped (or not seen to end).
  std::uint64_t not_restored = 0;
  std::uint64_t not_stopped = 0;
};

struct ProcActivity {
  std::uint32_t root = 0;
  // The distinct user files written, renamed or deleted in the last 10 s, oldest first, each by
  // its path_key().
  std::deque<std::pair<std::uint64_t, std::string>> window;
  std::optional<ResponseResult> response;
  std::optional<std::string> incident_id;
  std::map<std::string, std::uint32_t> rename_exts;
  std::uint64_t ransom_notes = 0;
  std::uint64_t peak = 0;
  std::uint64_t first_ms = 0, last_ms = 0;
  bool vss_delete = false;
  bool fired = false;
  bool reported = false;
  bool encrypted = false;
};

// What a tree did to names, from its file events, for the restore: the names it created new, the
// renames it made, each with both names, and the names it wrote through. A name the tree deleted
// or renamed away first is not "created" when the tree makes it again (it held an original), nor
// the target of a rename; nor is a name the tree had already made. Where the file's identity
// could be read when the event was handled, the log follows the file by it as well: the file a
// rename moved, from the name it had before the tree's first rename of it, and the file a create
// made. A full log records no more and counts what it left out (`names.dropped`).
struct TreeNameLog {
  TreeNames names;
  std::set<std::string> gone;  // keys of the names the tree deleted or renamed away
  std::map<std::string, FileIdentity> followed_to;  // key of the last name of each followed file
  std::size_t cap = kMaxTreeNames;  // the most entries of each kind
  // One file event with a path; `before` is the old name of a rename when known, `id` the
  // identity of the file the path names now (a created or renamed file) when it could be read.
  void note(FileEventKind kind, const std::string& path, const std::string* before,
            const std::optional<FileIdentity>& id = std::nullopt);
};

// What the response restored for a tree, kept until the finalisation runs the restore again with
// the names the tree's last file events (those after the firing one) added to its log.
struct RestoreRun {
  std::vector<std::filesystem::path> journal_dirs;  // the journal folders restored
  std::filesystem::path evidence;    // the incident's evidence folder
  std::size_t names_seen = 0;        // created and renamed names in the log when it ran
  std::uint64_t restored = 0, removed = 0, journals = 0;  // what it did
};

struct WatchedTally {
  std::string label;
  std::uint32_t pid = 0;
  std::uint64_t creates = 0, writes = 0, renames = 0, deletes = 0;
};

// What the tracker lock guards.
struct TrackerState {
  std::map<std::uint32_t, WatchedProc> watched;
  std::unordered_map<std::uint64_t, std::string> name_map;
  std::map<std::uint64_t, ProcActivity> activity;  // by tree serial
  std::map<std::uint64_t, TreeNameLog> names;      // by tree serial
  std::map<std::uint64_t, RestoreRun> restore_runs;  // by tree serial, until the finalisation
  // Every process that belonged to each tree while it was watched, exited, replaced or forgotten
  // ones included; kept until the tree's response is done, or until the tree, having no watched
  // process left, can no longer fire.
  std::map<std::uint64_t, std::set<ProcessRef>> members;
  // The container of each tree that has one, and the tree of each container's name.
  std::map<std::uint64_t, std::shared_ptr<TreeContainer>> containers;
  std::map<std::string, std::uint64_t, std::less<>> container_trees;
  std::uint64_t name_map_overflows = 0;
  std::uint64_t next_tree = 1;
};

class SuspectTracker;
// Called when a tree fires, on the file consumer thread, without the tracker lock.
using DetectionResponse =
    std::function<void(SuspectTracker&, std::uint32_t root, std::uint64_t tree, std::uint64_t time_ms)>;

struct TrackerConfig {
  bool verbose = false;
  bool raw = false;
  std::function<std::uint64_t()> tick_ms;       // GetTickCount64 or a stand-in; steady clock when empty
  std::function<void(std::string_view)> print;  // standard output when empty
  DetectionResponse respond;                    // nothing happens on firing when empty
  // The identity of the file a path names now, read as a create or rename event is handled;
  // empty: the file system's (through restore_target_path).
  std::function<std::optional<FileIdentity>(const std::string&)> identity_of = nullptr;
  // The start time of the running process with an id; empty: vl::process_start_time.
  std::function<std::optional<std::uint64_t>(std::uint32_t)> start_time_of = nullptr;
  bool housekeeping_thread = true;
  // Where watched trees are contained; none: trees are known by their parent links alone.
  std::shared_ptr<ContainerHost> containers = nullptr;
};

class SuspectTracker final : public events::EventSink, public VerdictSink {
 public:
  explicit SuspectTracker(TrackerConfig config);

  // Verdict sink: queues a non-allow verdict. Takes only the queue lock.
  void note_verdict_event(std::string_view path, std::uint32_t requester_pid, std::string_view reason,
                          double score, std::string_view sha256) override;

  // Event sink.
  bool is_watched(std::uint32_t pid) override;
  void on_suspect_file_event(std::uint32_t pid, std::uint16_t event_id, std::optional<std::string> name,
                             std::uint64_t file_object, std::uint64_t time_ms) override;
  bool on_watched_start(std::uint32_t pid, std::uint32_t parent_pid, const std::string& image) override;
  void on_watched_exit(std::uint32_t pid) override;
  void set_file_session(std::shared_ptr<events::FileSession> session) override;

  void watch_pid(std::uint32_t pid, const std::string& label);
  std::vector<WatchedTally> watched_tallies();
  void housekeeping();

  // Once-set links: the first value given stays.
  void set_respawn_set(std::shared_ptr<RespawnSet> set);
  void set_incident_stats(std::shared_ptr<reports::PeriodIncidentStats> stats);
  void set_driver_commands(DriverCommandSender sender);
  void set_self_ref(std::weak_ptr<SuspectTracker> self);
  std::shared_ptr<RespawnSet> respawn_set() const;
  std::shared_ptr<reports::PeriodIncidentStats> incident_stats() const;
  std::shared_ptr<SuspectTracker> self() const;

  std::atomic<bool> armed{false};
  bool verbose() const { return config_.verbose; }

  // Runs f with the tracker lock held (the console commands and the incident record).
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }
  std::vector<PendingVerdict> pending_snapshot();
  std::uint64_t pending_dropped();
  bool provider_on() const { return provider_on_.load(); }
  // The tracker's output (standard output unless the config says otherwise).
  void print(std::string_view text) const;
  // Sends on the driver-command channel when the tracker has it; never waits.
  void send(const DriverCommand& command);

 private:
  std::uint64_t now() const;
  void provider_on_after_watch();
  void provider_off_if_idle();
  void prune_pending_locked(std::uint64_t now);  // queue lock held
  // Takes the verdict a process start matches, with the container made for the process that
  // asked for it when that is the process starting (`pid` and `start`).
  std::optional<PendingVerdict> take_pending(std::string_view lower_image, std::uint32_t parent, std::uint64_t now,
                                             std::uint32_t pid, std::optional<std::uint64_t> start,
                                             std::shared_ptr<TreeContainer>& early);
  // Lets go of the containers made at a verdict whose asker no queued verdict names any more
  // (queue lock held).
  void settle_early_locked();
  bool parent_can_pass_watch(const WatchedProc& parent, std::uint64_t now) const;
  struct Firing {
    std::uint32_t root = 0;
    std::uint64_t tree = 0;
  };
  // One file event under the tracker lock; the tree it made fire, if any.
  std::optional<Firing> apply_file_event(std::uint32_t pid, std::uint16_t event_id, std::optional<std::string> name,
                                         std::uint64_t file_object, std::uint64_t time_ms);
  std::optional<std::uint64_t> start_time_of(std::uint32_t pid) const;
  // Puts a newly watched process into its tree's container, making the container for a new
  // root (tracker lock held).
  void contain_locked(std::uint32_t pid, const WatchedProc& proc);
  // The tree whose container holds the process, when it is one of this tracker's (tracker lock
  // held).
  std::optional<std::uint64_t> contained_tree_locked(std::uint32_t pid);
  std::optional<FileIdentity> identity_of(const std::string& path) const;

  TrackerConfig config_;
  std::mutex mutex_;  // the tracker lock
  TrackerState state_;

  std::mutex queue_mutex_;  // the verdict queue's own lock (a leaf)
  std::deque<PendingVerdict> pending_;
  std::uint64_t pending_dropped_ = 0;
  // Containers made at a verdict for the process that asked, which runs the image once the
  // answer lets it (an exec held for its verdict), so that it is contained before it runs
  // anything of the image; the tree of the process start that takes the verdict adopts it.
  std::map<ProcessRef, std::shared_ptr<TreeContainer>> early_;

  mutable std::mutex links_mutex_;  // a leaf; the links are set once before use
  std::shared_ptr<events::FileSession> file_session_;
  std::weak_ptr<SuspectTracker> self_ref_;
  bool self_set_ = false;
  std::shared_ptr<RespawnSet> respawn_set_;
  std::shared_ptr<reports::PeriodIncidentStats> incident_stats_;
  std::optional<DriverCommandSender> driver_commands_;

  std::atomic<bool> provider_on_{false};
};

// Creates the tracker, sets its self link and, unless the config says otherwise, starts the
// detached housekeeping thread (which holds only a weak reference).
std::shared_ptr<SuspectTracker> start_suspect_tracker(TrackerConfig config);

// Helpers of the file-event rules, on lower-cased text.
std::string lower_path(std::string_view text);  // vl::unicode_lower
std::string_view file_name_of(std::string_view path);
bool is_user_file(std::string_view lower_path);
bool is_ransom_note(std::string_view lower_path);
bool is_shadow_copy_tool(std::string_view lower_image);

}  // namespace vl::response::tracker
