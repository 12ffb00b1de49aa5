// The names of the tree containers' cgroups and what is read of /proc to find them.
#include <gtest/gtest.h>

#include "response/kill/cgroup_posix.h"

#include <unistd.h>

using namespace vl::response;

TEST(Cgroup, FindsTheUnifiedMount) {
  struct Case {
    const char* mountinfo;
    std::optional<std::string> mount;
  };
  const Case cases[] = {
      {"25 30 0:23 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n", "/sys/fs/cgroup"},
      // v1 and v2 side by side: the v1 controllers first, then the unified mount.
      {"30 25 0:26 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
       "31 30 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "40 30 0:35 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup/unified"},
      // Optional fields before the separator, and /sys/fs/cgroup preferred to an earlier mount.
      {"40 30 0:35 / /mnt/cg rw shared:1 master:2 - cgroup2 none rw\n"
       "41 30 0:36 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup"},
      {"31 30 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", std::nullopt},
      {"", std::nullopt},
      {"garbage without separator\n40 30 0:35 / - cgroup2\n", std::nullopt},
      {"40 30 0:35 / /mnt/with\\040space rw - cgroup2 cgroup2 rw", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = cgroup2_mount_in(c.mountinfo);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.mount) << c.mountinfo;
  }
}

TEST(Cgroup, ReadsTheUnifiedLineOfAProcess) {
  EXPECT_EQ(cgroup_path_in("4:memory:/x\n0::/vellacort/tree-7\n"), "/vellacort/tree-7");
  EXPECT_EQ(cgroup_path_in("0::/\n"), "/");
  EXPECT_EQ(cgroup_path_in("4:memory:/x\n"), std::nullopt);
  // This process runs somewhere; its line is readable.
  EXPECT_TRUE(process_cgroup(std::uint32_t(::getpid())).has_value() || !cgroup2_mount());
}

TEST(Cgroup, GroupNamesFollowTheDataFolder) {
  EXPECT_EQ(service_group_name("/var/lib/Vellacort"), "vellacort");
  std::string a = service_group_name("/tmp/a/Vellacort"), b = service_group_name("/tmp/b/Vellacort");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), std::string("vellacort-").size() + 12);
  EXPECT_EQ(a, service_group_name("/tmp/a/Vellacort"));
  EXPECT_EQ(tree_group_prefix("vellacort"), "/vellacort/tree-");
}
