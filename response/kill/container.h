#pragma once
// Containers of watched trees: a process put into its tree's container takes everything it
// starts afterwards with it, by the kernel's own rule, whatever the parent link of the new
// process says (a sibling made with CLONE_PARENT, a child whose parent has gone). The kill then
// ends the container instead of walking parent links after the fact: it stops everything in it,
// lists the members, ends them all and confirms that none is left.
//
// Linux: a cgroup v2 group per tree ("tree-..."), below a group the service makes at the root of
// the unified hierarchy (container_posix.cpp). Windows: a job object per tree, nested jobs
// allowed, breakaway never allowed (container_win.cpp). The tracker and the response take the
// host as an interface, so their logic runs over made-up containers in tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "response/kill/kill.h"

namespace vl::response {

// One tree's container. Dropping the last reference removes the container when it is empty
// (the processes in a non-empty one are left as they are).
class TreeContainer {
 public:
  virtual ~TreeContainer() = default;
  // Its name, unique among the host's containers ("tree-..." on Linux).
  virtual const std::string& name() const = 0;
  // Puts the process in, when it is still the process meant (its start time, when given).
  virtual bool add(const ProcessRef& process) = 0;
  // Stops every member, so that none runs further or starts another process; true when the
  // platform confirmed it within `limit`.
  virtual bool freeze(std::chrono::milliseconds limit) = 0;
  // The processes in it now, each with its start time and image where they can be read.
  virtual std::vector<SnapshotEntry> members() = 0;
  // Ends every member (an order given to the whole container at once where the platform can,
  // else to each member of the frozen container); false when the order could not be given.
  virtual bool kill() = 0;
  // Waits until no process is left in it, at most `limit`; false when some still are.
  virtual bool wait_empty(std::chrono::milliseconds limit) = 0;
  // Lets its processes go back where the first one came from, where the platform can (a
  // container made for a process that was then not watched). Windows cannot take a process out
  // of a job.
  virtual void release() {}
};

// Makes and finds the containers of this service.
class ContainerHost {
 public:
  virtual ~ContainerHost() = default;
  // A new container for a tree, its name made from `key`; nothing when no container can be had
  // (the host says why once, in its log).
  virtual std::shared_ptr<TreeContainer> create(std::string_view key) = 0;
  // The name of the container of this host that the process is in, if any.
  virtual std::optional<std::string> container_of(std::uint32_t pid) = 0;
  // Whether the process that asks for an image's verdict is the one that will run the image
  // (an exec in place, held until the answer), so that it can be contained before it runs the
  // image. On Windows the asker is the process that creates the new one.
  virtual bool asker_runs_image() const { return false; }
};

// Says that no container can be had and why: "containment: <why>; watched trees are not
// contained, the kill walks the process table", to `log` (standard output when empty).
void say_no_containment(const std::function<void(std::string_view)>& log, std::string_view why);

// The platform's containers for this service's data folder; `log` takes the one line said when
// containers cannot be had (standard output when empty). The first call decides the log.
std::shared_ptr<ContainerHost> system_containers(std::function<void(std::string_view)> log = nullptr);
// At the service's end, which runs no destructors: the service's own group is removed when no
// tree is left in it (Linux; nothing to do for job objects).
void release_system_containers();

// The whole kill of a contained tree: freeze, list every member (for the report and the
// respawn denial), kill, and confirm the container is empty. Every member is one entry, once:
// Killed when it ended, TerminateFailed when it was still there after the wait (and then
// `all_ended` is false). `before_wait` of the options sees the report before the kill's wait.
KillReport kill_container(TreeContainer& container, const KillOptions& options);

}  // namespace vl::response
