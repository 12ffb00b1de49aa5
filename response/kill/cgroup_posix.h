#pragma once
// Where the service keeps the containers of watched trees on Linux: cgroup v2 groups. The
// service makes one group of its own at the root of the unified hierarchy and, below it, one
// group per tree ("tree-..."); a process in such a group belongs to a watched tree whatever its
// parent link says, since everything a member starts is put in the member's group by the kernel.
// The minifilter stand-in asks the same question of an opener (whose group is it in?), so the
// names are computed here, once, for both. Linux only (used by the _posix.cpp files and the
// stand-in).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::response {

// The mount point of the cgroup v2 (unified) hierarchy, from the mount table text of
// /proc/self/mountinfo: "/sys/fs/cgroup" when it is mounted there, else the first cgroup2 mount
// (such as "/sys/fs/cgroup/unified" where v1 and v2 are mounted side by side); nothing when the
// machine has none.
std::optional<std::filesystem::path> cgroup2_mount_in(std::string_view mountinfo);
std::optional<std::filesystem::path> cgroup2_mount();

// The name of the service's own group, at the root of the hierarchy, for the data folder the
// service keeps its state in: "vellacort" for the default folder ("/var/lib/Vellacort"), else
// "vellacort-" and the first 12 hexadecimal digits of the SHA-256 of the folder's path, so that
// services with separate data folders (tests) keep separate groups.
std::string service_group_name(const std::filesystem::path& data_folder);
// The same for this process's data folder (vl::vellacort_dir()).
std::string service_group_name();

// The prefix that the cgroup path of every tree group of a service group starts with:
// "/<group>/tree-".
std::string tree_group_prefix(std::string_view group_name);

// The cgroup v2 path of a process: the path of the "0::" line of /proc/<pid>/cgroup text (such
// as "/vellacort/tree-12"); nothing when there is no such line.
std::optional<std::string> cgroup_path_in(std::string_view proc_cgroup);
std::optional<std::string> process_cgroup(std::uint32_t pid);

// Whether the process (a thread id works too) is in a tree group of the service group.
bool in_tree_group(std::uint32_t pid, std::string_view group_name);

}  // namespace vl::response
