#pragma once
// Real processes for the kill tests: forked children that report their pid on a pipe and sleep
// until killed.
#include <signal.h>
#include <unistd.h>

#include "response/kill/kill.h"

namespace vl::response::testing {

// Forks a process that sleeps until killed; `body` runs in it first. Only fork, write, pause and
// _exit run in the children.
inline pid_t spawn(int report_fd, void (*body)(int)) {
  pid_t p = ::fork();
  if (p == 0) {
    if (body) body(report_fd);
    pid_t me = ::getpid();
    if (::write(report_fd, &me, sizeof me) != sizeof me) _exit(1);
    for (;;) ::pause();
  }
  return p;
}

// Whether the production process table lists the pid (an ended, unreaped process is not listed).
inline bool alive(pid_t pid) {
  for (const auto& e : system_process_api().snapshot())
    if (e.pid == std::uint32_t(pid)) return true;
  return false;
}

}  // namespace vl::response::testing
