#pragma once
// Real processes for the kill tests: forked children that report their pid on a pipe and sleep
// until killed.
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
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

inline void report_self(int fd) {
  pid_t me = ::getpid();
  if (::write(fd, &me, sizeof me) != sizeof me) _exit(1);
}

// A process held until a byte is written to `go`, as an exec is held for its verdict; then it
// runs `body`, which reports the ids of the processes it makes on `report`.
inline pid_t held(const int go[2], const int report[2], void (*body)(int)) {
  pid_t p = ::fork();
  if (p == 0) {
    ::close(go[1]);  // a test that fails before the word ends this process
    ::close(report[0]);
    char c;
    if (::read(go[0], &c, 1) != 1) _exit(1);
    body(report[1]);
    _exit(0);
  }
  return p;
}

// A hopper: each hop reports itself, starts the next and ends at once; its child's parent is gone.
inline void hopper(int fd) {
  for (;;) {
    report_self(fd);
    pid_t c = ::fork();
    if (c != 0) _exit(0);  // the parent (or a failed fork) ends; the child goes on
  }
}

// Workers made with CLONE_PARENT: their parent is the maker's parent, not the maker.
inline constexpr int kSiblingWorkers = 4;
inline void sibling_maker(int fd) {
  report_self(fd);
  for (int i = 0; i < kSiblingWorkers; ++i) {
    long c = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
    if (c == 0) {
      report_self(fd);
      for (;;) ::pause();
    }
  }
  for (;;) ::pause();
}

// Whether the production process table lists the pid (an ended, unreaped process is not listed).
inline bool alive(pid_t pid) {
  for (const auto& e : system_process_api().snapshot())
    if (e.pid == std::uint32_t(pid)) return true;
  return false;
}

}  // namespace vl::response::testing
