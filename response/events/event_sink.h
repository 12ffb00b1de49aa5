#pragma once
// What the event-tracing consumers hand to the behaviour tracker, and the handle with which the
// tracker switches the file provider on and off. The tracker implements EventSink; the sessions
// call it from their consumer threads (one thread per session, events of a session in order).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vl::response::events {

// Event ids of the two providers.
inline constexpr std::uint16_t kProcessStart = 1;  // Kernel-Process: ProcessID, ParentProcessID, ImageName
inline constexpr std::uint16_t kProcessStop = 2;   // Kernel-Process: ProcessID
inline constexpr std::uint16_t kFileCreate = 12;   // Kernel-File open or create: FileName, FileObject
inline constexpr std::uint16_t kFileWrite = 16;    // FileObject only
inline constexpr std::uint16_t kFileDeletePath = 26;  // FilePath, FileObject
inline constexpr std::uint16_t kFileRenamePath = 27;  // FilePath (the new name), FileObject
inline constexpr std::uint16_t kFileCreateNewFile = 30;  // FileName, FileObject
// Not a Kernel-Process event: the process session says that it lost events (on Linux the
// connector's socket overran), so starts and exits may have gone unseen. No properties.
inline constexpr std::uint16_t kProcessEventsLost = 0xFFF0;

// Provider settings: level 4 (information), the match-any keywords of each provider.
inline constexpr std::uint8_t kProviderLevel = 4;
inline constexpr std::uint64_t kKernelProcessKeywords = 0x10;
inline constexpr std::uint64_t kKernelFileKeywords = 0x1E80;

// The file session as the tracker holds it: the provider switch. Returns 0 on success or the
// platform's error code (the result of EnableTraceEx2 on Windows, an errno value on Linux).
class FileSession {
 public:
  virtual ~FileSession() = default;
  virtual std::uint32_t enable_file_provider(bool on) = 0;
};

// The tracker's side of the interface.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Whether that process is watched (running or recently exited). Asked for every file event
  // before anything of the event is decoded.
  virtual bool is_watched(std::uint32_t pid) = 0;
  // One file event of a watched process. `name` is present for ids 12 and 30 (FileName) and 26
  // and 27 (FilePath) when the event carried it; `file_object` identifies the open file (0 when
  // unknown); `time_ms` is the event time in milliseconds of system time.
  virtual void on_suspect_file_event(std::uint32_t pid, std::uint16_t event_id, std::optional<std::string> name,
                                     std::uint64_t file_object, std::uint64_t time_ms) = 0;
  // Every process start. A process that replaces its image in place (exec on Linux) is reported
  // as a second start of the same pid with itself as the parent, so a watched process keeps its
  // watch and its tree. Returns whether the process was put under watch (callers ignore it).
  virtual bool on_watched_start(std::uint32_t pid, std::uint32_t parent_pid, const std::string& image) = 0;
  // Every process stop, watched or not.
  virtual void on_watched_exit(std::uint32_t pid) = 0;
  // The once-set link to the file session: the first session given is kept, later ones dropped.
  virtual void set_file_session(std::shared_ptr<FileSession> session) = 0;
};

}  // namespace vl::response::events
