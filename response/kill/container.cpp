/*
 * Ends a contained tree and reports what became of each member, and words the message for when no
 * container can be had. The report grows in a fixed order: members are listed after the freeze and
 * entered as Killed, the kill is ordered, before_wait sees the report, and only the wait shows who
 * survived. A dry run neither freezes nor kills; it just lists.
 */
#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "response/kill/container.h"

namespace vl::response {

void say_no_containment(const std::function<void(std::string_view)>& log, std::string_view why) {
  std::string line =
      fmt::format("containment: {}; watched trees are not contained, the kill walks the process table\n", why);
  if (log) {
    log(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

KillReport kill_container(TreeContainer& container, const KillOptions& options) {
  KillReport report;
  // Frozen, the members can neither start another process nor leave: the list is the whole tree.
  if (!options.dry_run) (void)container.freeze(options.wait_for_suspend);
  std::vector<SnapshotEntry> members = container.members();
  std::set<std::string> images;
  for (const SnapshotEntry& m : members) {
    if (m.image_path && !m.image_path->empty()) images.insert(*m.image_path);
    // Killed is provisional here; it changes below for a member still present after the wait.
    report.entries.push_back({m.exe_name, m.pid, KillOutcome::Killed, m.start_time});
  }
  report.images.assign(images.begin(), images.end());
  if (!options.dry_run) {
    const bool ordered = container.kill();
    if (options.before_wait) options.before_wait(report);
    // When the order could not be given, a zero limit still checks for emptiness without spending
    // the wait.
    report.all_ended = container.wait_empty(ordered ? options.wait_for_end : std::chrono::milliseconds(0));
    if (!report.all_ended) {
      // Whatever is still in the container did not end, listed at first or not.
      for (const SnapshotEntry& left : container.members()) {
        auto it = std::find_if(report.entries.begin(), report.entries.end(), [&](const KillEntry& e) {
          // A reused pid is told apart by its start time; when either time is unknown, the pid
          // alone decides.
          return e.pid == left.pid && (!e.start_time || !left.start_time || *e.start_time == *left.start_time);
        });
        if (it == report.entries.end()) {
          report.entries.push_back({left.exe_name, left.pid, KillOutcome::TerminateFailed, left.start_time});
        } else {
          it->outcome = KillOutcome::TerminateFailed;
        }
      }
    }
  }
  for (const KillEntry& e : report.entries) {
    report.lines.push_back(options.dry_run ? fmt::format("WOULD kill pid {} {}", e.pid, e.name)
                                           : fmt::format("container: {} pid {} {}", kill_outcome_name(e.outcome), e.pid, e.name));
  }
  return report;
}

}  // namespace vl::response
