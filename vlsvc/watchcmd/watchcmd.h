#pragma once
// The diagnostic watch commands: watch-file (one running process and its children, with the
// tracker's file lines and a tally every 30 seconds) and detonate (a program started under both
// watchers with the detector unarmed, then the tracker's final tallies). watch-procs lives
// beside the watchers (response/events/watchers.h). Each returns the process exit code:
// 0 success, 1 a program that cannot be launched, 2 a watcher that cannot be started.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "response/events/watchers.h"
#include "response/tracker/suspect_tracker.h"

namespace vl::svc {

struct WatchCommandDeps {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The sessions, snapshot and clocks of the watchers; their lines go to `out`.
  response::events::WatcherDeps watchers;
  // What a detection does (detonate runs it unarmed); nothing when empty.
  response::tracker::DetectionResponse respond;
  // Whether the tracker runs its housekeeping thread.
  bool tracker_housekeeping = true;
  // watch-file: one round between two tallies (30 seconds); false ends the command, which the
  // product's never does.
  std::function<bool()> next_round;
  // detonate: after the program has ended, lets the last events arrive (5 seconds); given the
  // tracker and the program's pid.
  std::function<void(response::tracker::SuspectTracker&, std::uint32_t)> settle;
  // detonate: how long to wait for the process watcher to report the held program's start
  // before the program is watched anyway.
  std::chrono::milliseconds start_seen_limit{5000};
};

int cmd_watch_file(std::uint32_t pid, bool raw, const WatchCommandDeps& deps = {});
int cmd_detonate(const std::string& program, const std::vector<std::string>& args,
                 const WatchCommandDeps& deps = {});

}  // namespace vl::svc
