#pragma once
// The platform's event sessions: on Windows real-time ETW sessions (Kernel-Process enabled for
// good on the process session; Kernel-File switched by the tracker on the file session); on
// Linux the kernel's netlink process connector and fanotify. Both deliver EventRecords with the
// same ids and properties (event_sink.h, event_record.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "response/events/event_record.h"
#include "response/events/event_sink.h"
#include "response/events/proc_watch.h"

namespace vl::response::events {

enum class SessionKind { Process, File };

struct SessionError {
  enum class Stage { Start, EnableProvider };
  Stage stage = Stage::Start;
  std::uint32_t code = 0;       // Windows error code, or errno
  bool access_denied = false;   // error 5 on Windows; EPERM or EACCES on Linux
};

// The consumer's outcome: the code it ended with, or nothing when it could not be opened.
struct ConsumeResult {
  bool opened = false;
  std::uint32_t rc = 0;
};

class TraceSession : public FileSession {
 public:
  // Blocks on the calling thread and calls `deliver` for each event, in order, until the session
  // ends or stop() is called.
  virtual ConsumeResult consume(const std::function<void(const EventRecord&)>& deliver) = 0;
  // Ends consume() soon (tests and shutdown; the product's sessions run for the program's life).
  virtual void stop() = 0;
  // The file provider switch (file sessions); a process session refuses it.
  std::uint32_t enable_file_provider(bool on) override = 0;
};

struct SessionOptions {
  // Linux file session: the folders whose file systems are marked while the provider is on;
  // empty means every mounted file system that supports it.
  std::vector<std::filesystem::path> file_roots;
};

// Windows: stops a running session of that name, starts a new real-time one and, for the
// process kind, enables Kernel-Process. Linux: opens the connector or the fanotify group.
vl::Result<std::shared_ptr<TraceSession>, SessionError> start_trace_session(const std::string& name, SessionKind kind,
                                                                          const SessionOptions& options);

// Every running process: Toolhelp snapshot (file names only) or /proc. Empty when it fails.
std::vector<SeedEntry> snapshot_processes();
// Every running process with its image's full path where it can be read (Linux: /proc/<pid>/exe;
// Windows: the Toolhelp snapshot's file names, as its session does not lose events silently).
std::vector<SeedEntry> running_processes();

// Milliseconds of a monotonic clock (GetTickCount64 or CLOCK_MONOTONIC).
std::uint64_t tick_ms();
// This process's kernel plus user time in milliseconds.
std::optional<std::uint64_t> process_cpu_ms();

}  // namespace vl::response::events
