// Child programs on Linux: exit codes (a signal as 128 + its number), the console's own streams,
// system programs found on absolute PATH folders only, and the not-found text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/os_error.h"
#include "common/process.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"

namespace {

// Writes a shell script and makes it executable. The stream is a temporary, closed at the end of
// its statement, which matters because Linux refuses to run a file that is still open for writing.
std::filesystem::path script(const vl::testing::TempDir& dir, const std::string& name, const std::string& body) {
  auto p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(Process, ExitCodesCapturedAndInherited) {
  vl::testing::TempDir dir("vl-process");
  struct Case {
    const char* body;
    std::uint32_t code;
  } cases[] = {{"exit 0\n", 0}, {"echo out; echo err >&2; exit 3\n", 3}, {"kill -TERM $$\n", 128 + 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each round overwrites the same file, and both ways of running must report the same code.
    auto p = script(dir, "tool", c.body);
    auto captured = vl::run_process(p, {});
    ASSERT_TRUE(captured.ok()) << captured.error();
    EXPECT_EQ(captured->exit_code, c.code);
    auto inherited = vl::run_process_inherited(p, {});
    ASSERT_TRUE(inherited.ok()) << inherited.error();
    EXPECT_EQ(*inherited, c.code);
  }
  // The shell's printf repeats its format for each argument, so "a b||" proves that the space did
  // not split the first argument and that the empty second one arrived.
  auto both = vl::run_process(script(dir, "both", "printf '%s|' \"$@\"; echo e >&2\n"), {"a b", ""});
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->out, "a b||");
  EXPECT_EQ(both->err, "e\n");
}

TEST(Process, MissingProgramsGiveTheSystemsText) {
  vl::testing::TempDir dir("vl-process");
  const std::string not_found = vl::os_error_text(2);
  // A missing program is an error of the call itself, not an exit code such as the shell's 127.
  EXPECT_EQ(vl::run_process_inherited(dir / "missing", {}).error(), not_found);
  EXPECT_EQ(vl::start_process(dir / "missing").error(), not_found);
  EXPECT_EQ(vl::run_process(dir / "missing", {}).error(), not_found);

  script(dir, "sc.exe", "echo queried \"$1\"\n");
  // Copied into a string, because changing the variable may invalidate the pointer from getenv.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  vl::testing::set_env("PATH", ("relative:" + dir.path().string()).c_str());
  auto ran = vl::run_system_program("sc.exe", {"query"});
  EXPECT_EQ(vl::require_system_program("absent.exe").error(), not_found);
  EXPECT_EQ(vl::run_system_program("absent.exe", {}).error(), not_found);
  // PATH is restored before the assertion on ran, which would leave the test early and pass the
  // changed PATH on to later tests.
  vl::testing::set_env("PATH", old_path.c_str());
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->out, "queried query\n");
}

}  // namespace
