#pragma once
// The detection response: what happens once when a watched tree fires. From the arm switch and
// the ransomware amplifiers (a ransom note, a shadow-copy tool, or content that turned from
// structured to near-random) it decides to act, hold or only record; it prints the banner, kills
// the tree (or lists it), denies the killed images a relaunch through the respawn-deny set,
// restores the tree's journalled files into the incident's evidence folder (or counts them),
// stores its actions and outcome in the tree's activity and schedules the incident record.
//
// It runs on the file consumer thread without the tracker lock: it takes the lock to read the
// tree and to store its result, so process starts and exits go on while it kills and restores,
// and the kill asks the tracker again for members learnt meanwhile. The images are hashed
// before the respawn-deny set's exclusive lock is taken, so the verdicts' lookups never wait for
// it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_time.h"
#include "response/kill/kill.h"
#include "response/tracker/suspect_tracker.h"

namespace vl::response::tracker {

inline constexpr std::size_t kSampleBytes = 65536;
inline constexpr std::size_t kMaxSamples = 24;
inline constexpr double kStructuredBelow = 6.0;  // an original below this entropy is structured
inline constexpr double kRandomAbove = 7.5;      // current content above this is near-random
inline constexpr std::uint64_t kEncryptedHits = 3;
inline constexpr std::chrono::milliseconds kFinalizeDelay{3000};

inline constexpr std::string_view kOutcomeKilled = "killed-and-restored";
inline constexpr std::string_view kOutcomeHeld = "detected-held-no-amplifier";
inline constexpr std::string_view kOutcomeWouldKill = "would-kill-and-restore";

// Shannon entropy of a sample in bits per byte (0 for an empty sample).
double shannon_entropy(std::string_view bytes);

// The first kSampleBytes of a file; nothing when it cannot be read or is empty.
std::optional<std::string> read_file_head(const std::filesystem::path& path);
// Whether the image carries a valid Authenticode signature (embedded or by catalog).
bool is_trusted_image(const std::string& path);

// What the response uses from the platform; every member has the production default.
struct ResponseEnv {
  ProcessApi* processes = nullptr;                     // null: system_process_api(); not owned
  std::chrono::milliseconds kill_wait{5000};           // how long a real kill waits for the tree to end
  std::function<bool(const std::string&)> is_trusted;  // empty: is_trusted_image
  std::function<vl::LocalTime()> local_time;           // empty: vl::local_now
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: this thread sleeps
  // Starts the finalisation; empty: a detached thread. False when it could not be started.
  std::function<bool(std::function<void()>)> spawn;
  std::filesystem::path journal_root;   // empty: journal_root()
  std::filesystem::path incidents_dir;  // empty: incidents_dir()
  // The containers of the watched trees that the protection modes give their tracker; empty:
  // system_containers(). Tests that play made-up process ids give none.
  std::function<std::shared_ptr<ContainerHost>()> containers;
};

// The processes of one fired tree, as the response sees them.
struct TreeMembers {
  std::set<ProcessRef> members;      // every process of the tree while watched, forgotten ones included
  std::vector<ProcessRef> running;   // watched members that have not exited
  const WatchedProc* root = nullptr;  // the root's entry, when it is still one of the watched
};
TreeMembers tree_members(const TrackerState& state, std::uint32_t root, std::uint64_t tree);

// The journal folders of the processes, in their order, each once (processes without one are
// left out).
std::vector<std::filesystem::path> journal_dirs_of(const std::set<ProcessRef>& processes,
                                                   const std::filesystem::path& journal_root);

// The encrypted-content test over the examined processes' journal folders and the rename paths.
bool encrypted_content(const std::vector<std::filesystem::path>& journal_dirs,
                       const std::vector<std::string>& rename_paths);

// The response (the tracker's `respond` seam with the production environment bound in).
void respond_to_detection(SuspectTracker& tracker, std::uint32_t root, std::uint64_t tree, std::uint64_t time_ms,
                          const ResponseEnv& env = {});
DetectionResponse make_detection_response(ResponseEnv env = {});

// Body of the finalisation thread: waits kFinalizeDelay, writes the incident record of the tree,
// then lets the tracker go.
void finalize_incident_later(std::shared_ptr<SuspectTracker> tracker, std::uint64_t tree,
                             const ResponseEnv& env = {});

}  // namespace vl::response::tracker
