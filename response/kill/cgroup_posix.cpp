#include "response/kill/cgroup_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/data_dir.h"
#include "common/hex.h"
#include "common/sha256.h"

namespace vl::response {
namespace {

// Reads a small /proc file whole (at most `cap` bytes); nothing when it cannot be opened.
std::optional<std::string> read_small(const char* path, std::size_t cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
    if (text.size() >= cap) break;
  }
  ::close(fd);
  return text;
}

// Splits a line at spaces.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    std::size_t b = line.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    line.remove_prefix(b);
    std::size_t e = line.find(' ');
    out.push_back(line.substr(0, e));
    line.remove_prefix(e == std::string_view::npos ? line.size() : e);
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> cgroup2_mount_in(std::string_view mountinfo) {
  // "36 35 98:0 /root /mnt opts... - cgroup2 cgroup2 rw": the mount point is the fifth field,
  // the file system type the first field after " - ".
  std::optional<std::filesystem::path> first;
  while (!mountinfo.empty()) {
    std::size_t nl = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, nl);
    mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
    std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    auto left = fields(line.substr(0, dash));
    auto right = fields(line.substr(dash + 3));
    if (left.size() < 5 || right.empty() || right[0] != "cgroup2") continue;
    // Mount points with spaces or other special bytes are written as octal escapes; a cgroup
    // mount with such a name is not one this service uses.
    std::string_view point = left[4];
    if (point.find('\\') != std::string_view::npos) continue;
    if (point == "/sys/fs/cgroup") return std::filesystem::path(std::string(point));
    if (!first) first = std::filesystem::path(std::string(point));
  }
  return first;
}

std::optional<std::filesystem::path> cgroup2_mount() {
  auto text = read_small("/proc/self/mountinfo", std::size_t(1) << 22);
  if (!text) return std::nullopt;
  return cgroup2_mount_in(*text);
}

std::string service_group_name(const std::filesystem::path& data_folder) {
  const std::string text = data_folder.lexically_normal().string();
  if (text == "/var/lib/Vellacort" || text == "/var/lib/Vellacort/") return "vellacort";
  return "vellacort-" + vl::hex_lower(vl::sha256(text)).substr(0, 12);
}

std::string service_group_name() { return service_group_name(vl::vellacort_dir()); }

std::string tree_group_prefix(std::string_view group_name) {
  return "/" + std::string(group_name) + "/tree-";
}

std::optional<std::string> cgroup_path_in(std::string_view proc_cgroup) {
  while (!proc_cgroup.empty()) {
    std::size_t nl = proc_cgroup.find('\n');
    std::string_view line = proc_cgroup.substr(0, nl);
    proc_cgroup.remove_prefix(nl == std::string_view::npos ? proc_cgroup.size() : nl + 1);
    if (line.starts_with("0::")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

std::optional<std::string> process_cgroup(std::uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/cgroup";
  auto text = read_small(path.c_str(), 64 * 1024);
  if (!text) return std::nullopt;
  return cgroup_path_in(*text);
}

bool in_tree_group(std::uint32_t pid, std::string_view group_name) {
  auto path = process_cgroup(pid);
  return path && path->starts_with(tree_group_prefix(group_name));
}

}  // namespace vl::response
