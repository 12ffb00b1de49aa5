#pragma once
// Pieces shared by the Linux sessions (not a facility of its own: only sessions_posix.cpp and
// fanotify_posix.cpp use it).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "response/events/sessions.h"

namespace vl::response::events::posix {

// The current system time as a FILETIME value (100-ns units since 1601).
std::uint64_t filetime_now();
// readlink of a path; nothing when it fails.
std::optional<std::string> read_link(const std::string& path);

// Waits for the descriptor or the stop event: 1 readable, 0 stop requested, -errno on failure.
int wait_readable(int fd, int stop_fd);

// The fanotify file session (fanotify_posix.cpp).
vl::Result<std::shared_ptr<TraceSession>, SessionError> start_fanotify_session(const SessionOptions& options);

}  // namespace vl::response::events::posix
