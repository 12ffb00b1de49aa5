#pragma once
// Process-tree kill: finds every running descendant of a root through the parent links of a
// process snapshot and terminates them in up to four rounds over fresh snapshots, never touching
// the protected system processes. Before the first termination the tree is stopped from
// growing: every member found is suspended, then the children the members just suspended had
// started are followed (where the platform can list them without a whole snapshot), and the
// tree is walked again until a walk finds no new member, so that a process the tree starts while
// it is being killed is caught too. The process table and termination go through ProcessApi, so
// the tree logic runs over made-up tables in tests.
//
// Process ids are reused, so identity is (pid, start time): a root is acted on only when its
// start time is the one recorded when it came under watch, a child belongs to the tree only when
// it started no earlier than its parent, and termination acts on the process that has that
// start time (through a pidfd on Linux, a process handle on Windows). A protected name protects
// only an image in the system folder (or whose image path cannot be read).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vl::response {

struct SnapshotEntry {
  std::string exe_name;
  std::optional<std::string> image_path;
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  // In the platform's units (Windows: 100 ns since 1601; Linux: clock ticks since boot); absent
  // when it could not be read.
  std::optional<std::uint64_t> start_time;
};

enum class KillOutcome : std::uint8_t { Killed = 0, AlreadyExited = 1, Protected = 2, OpenFailed = 3, TerminateFailed = 4 };
const char* kill_outcome_name(KillOutcome o);

struct KillEntry {
  std::string name;
  std::uint32_t pid = 0;
  KillOutcome outcome = KillOutcome::Killed;
  std::optional<std::uint64_t> start_time = std::nullopt;  // as the snapshot gave it
  bool operator==(const KillEntry& o) const { return name == o.name && pid == o.pid && outcome == o.outcome; }
};

struct KillReport {
  std::vector<KillEntry> entries;
  std::vector<std::string> images;
  std::vector<std::string> lines;
  // A real run: whether every terminated process had ended within the wait (see KillOptions).
  bool all_ended = true;
};

// A process as the caller knows it: its id and, when recorded, its start time.
struct ProcessRef {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_time = std::nullopt;
  auto operator<=>(const ProcessRef&) const = default;
};

class ProcessApi {
 public:
  virtual ~ProcessApi() = default;
  virtual std::vector<SnapshotEntry> snapshot() = 0;
  // Terminates the process `pid` when its start time is `start_time` (when given); a process of
  // that id with another start time has AlreadyExited. Never Protected.
  virtual KillOutcome terminate(std::uint32_t pid, std::optional<std::uint64_t> start_time) = 0;
  // Whether an image path lies in the system's own binaries folder.
  virtual bool in_system_folder(const std::string& image_path) const = 0;
  // Waits until none of the processes is running, at most `limit`; false when some still run.
  virtual bool wait_ended(const std::vector<ProcessRef>& processes, std::chrono::milliseconds limit) = 0;
  // Suspends the processes (each only when it has the start time given), so that none of them
  // starts another or changes a file, and waits at most `limit` until each is suspended or gone:
  // a process suspended in the middle of starting a child has the child in the next snapshot.
  // A table that cannot suspend leaves them running.
  virtual void suspend(const std::vector<ProcessRef>& processes, std::chrono::milliseconds limit) {
    (void)processes;
    (void)limit;
  }
  // Running processes that may have been started by the given ones, found more cheaply than by a
  // whole snapshot, so that a tree that keeps starting processes is followed faster than it grows;
  // nothing when this table has no cheaper way. It may give other processes too (the caller keeps
  // only children that started no earlier than their parent) and may miss one (the whole walk
  // that follows finds it).
  virtual std::optional<std::vector<SnapshotEntry>> started_by(const std::vector<ProcessRef>& parents) {
    (void)parents;
    return std::nullopt;
  }
};

// The production process table and termination of this platform.
ProcessApi& system_process_api();
// One running process as the production snapshot gives it (its parent, start time and image);
// nothing when it is not running.
std::optional<SnapshotEntry> describe_process(std::uint32_t pid);

// "system", "smss.exe", "csrss.exe", "lsass.exe", "wininit.exe", "svchost.exe", "winlogon.exe",
// "services.exe" (compared after lower-casing)
bool is_protected_name(const std::string& exe_name);
// A protected name whose image lies in the system folder or cannot be read.
bool is_protected(const SnapshotEntry& e, const ProcessApi& api);

// Breadth first from the root and the further roots; a root whose recorded start time differs
// from the running process of that id is not part of the tree, nor are its children.
std::vector<std::uint32_t> collect_tree(const ProcessRef& root, const std::vector<ProcessRef>& further,
                                        const std::vector<SnapshotEntry>& snapshot);

struct KillOptions {
  bool dry_run = true;
  // After a real run: how long to wait for the terminated processes to end.
  std::chrono::milliseconds wait_for_end{5000};
  // How long to wait for the members of one walk to be suspended.
  std::chrono::milliseconds wait_for_suspend{2000};
  // Further roots learnt while the kill runs (the caller's own record of the tree, which may
  // hold members whose parent has gone); asked before every walk.
  std::function<std::vector<ProcessRef>()> more_roots = {};
  // Called with the report (entries and images complete) after the last round and before that
  // wait, so that a caller can act on the images while the processes end.
  std::function<void(const KillReport&)> before_wait = nullptr;
};

// Root without a recorded start time: the process running with that id at the first snapshot.
KillReport kill_tree(const ProcessRef& root, const std::vector<ProcessRef>& further, ProcessApi& api,
                     const KillOptions& options);

}  // namespace vl::response
