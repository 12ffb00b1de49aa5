// A child started held: it runs nothing of the program before resume(), gets its arguments
// unchanged, gives its exit code; one never resumed is ended; an exec failure comes back from
// resume() as the system's text. The boot id of this boot.
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/os_error.h"
#include "common/process.h"
#include "common/testing/test_temp_dir.h"

namespace vl {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The boot is the kernel's boot id, the same on every read within one boot.
TEST(BootId, IsTheKernelsBootId) {
  auto id = boot_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id + "\n", read_all("/proc/sys/kernel/random/boot_id"));
  EXPECT_EQ(boot_id(), id);
}

TEST(SuspendedProcess, RunsNothingBeforeResumeThenRunsWithItsArguments) {
  testing::TempDir dir("vl-held");
  const auto out = dir / "out";
  auto child = start_suspended("/bin/sh", {"-c", "printf %s \"$1\" > \"$2\"; exit 7", "sh", "a b", out.string()});
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_NE(child->pid(), 0u);
  EXPECT_EQ(kill(pid_t(child->pid()), 0), 0);  // it exists, held
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(child->resume(), std::nullopt);
  EXPECT_EQ(child->wait(), 7u);
  EXPECT_EQ(read_all(out), "a b");
}

TEST(SuspendedProcess, NeverResumedIsEndedWithoutRunning) {
  testing::TempDir dir("vl-held");
  const auto out = dir / "out";
  std::uint32_t pid = 0;
  {
    auto child = start_suspended("/bin/sh", {"-c", "echo ran > \"$1\"", "sh", out.string()});
    ASSERT_TRUE(child.ok()) << child.error();
    pid = child->pid();
  }
  EXPECT_EQ(kill(pid_t(pid), 0), -1);  // ended and reaped
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(SuspendedProcess, ExecFailuresComeBackFromResume) {
  testing::TempDir dir("vl-held");
  const auto plain = dir.write("plain", "#!/bin/sh\nexit 0\n");  // not executable
  struct Case {
    std::filesystem::path program;
    int error;
  };
  const Case cases[] = {{dir / "missing", ENOENT}, {plain, EACCES}, {dir.path(), EACCES}};
  for (const Case& c : cases) {
    auto child = start_suspended(c.program, {});
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_EQ(child->resume(), os_error_text(std::uint32_t(c.error))) << c.program;
    EXPECT_EQ(child->resume(), "already resumed");
  }
}

}  // namespace
}  // namespace vl
