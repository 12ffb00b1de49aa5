#pragma once
// A replay source: events read from JSON lines and delivered through the same callbacks as the
// platform's sessions, one after the other on the calling thread, with an injected clock. For
// deterministic tests of the tracker and the process table.
//
// One event per line, an object with:
//   "session": "process" or "file" (required)
//   "id": the event id, 0..65535 (required)
//   "pid": the process id (required); for a process event it is the ProcessID property, for a
//          file event the header's process id
//   "ppid": ParentProcessID (process start); "image": ImageName (process start)
//   "name": FileName (ids 12, 30) or FilePath (ids 26, 27); "file_object": FileObject
//   "time_ms": the file event's time in milliseconds of system time
//   "tick_ms": sets the replay clock before the event is delivered
// Other members are ignored. Blank lines are skipped. The input is untrusted: a line that is not
// such an object is counted and skipped, and everything is bounded by the caps below.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "response/events/proc_watch.h"

namespace vl::response::events {

inline constexpr std::size_t kReplayMaxFileBytes = std::size_t(64) << 20;
inline constexpr std::size_t kReplayMaxLineBytes = 65536;
inline constexpr std::size_t kReplayMaxLines = 1000000;
inline constexpr std::size_t kReplayMaxTextBytes = 32767;
inline constexpr std::size_t kReplayMaxErrors = 20;

// The injected clock: "tick_ms" members set it.
class ReplayClock {
 public:
  std::uint64_t operator()() const { return now_.load(); }
  void set(std::uint64_t ms) { now_.store(ms); }

 private:
  std::atomic<std::uint64_t> now_{0};
};

struct ReplayStats {
  std::uint64_t delivered = 0;  // lines handed to a callback
  std::uint64_t rejected = 0;   // lines that were not a valid event
  bool truncated = false;       // the line cap ended the replay
  std::vector<std::string> errors;  // the first kReplayMaxErrors: "line N: ..."
};

// Delivers every event of `text`: process events to on_process_event(*process) when `process`
// is given, file events to on_file_event(*files) when `files` is given. `clock` may be null.
ReplayStats replay_events(std::string_view text, const ProcessContext* process, EventSink* files,
                          ReplayClock* clock);
// The same over a file of at most kReplayMaxFileBytes.
vl::Result<ReplayStats> replay_file(const std::filesystem::path& path, const ProcessContext* process,
                                    EventSink* files, ReplayClock* clock);

}  // namespace vl::response::events
