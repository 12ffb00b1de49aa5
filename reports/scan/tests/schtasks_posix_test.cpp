// schedule-scan through the real process runner: a recording schtasks.exe first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "reports/scan/schedule_scan.h"
#include "reports/scan/tests/scan_fixture.h"

using namespace vl::reports;
using namespace vl::reports::testing;

TEST(SchtasksOnPath, ArgumentsAndTheDefinitionReachTheChild) {
  vl::testing::TempDir dir;
  const fs::path bin = dir / "bin";
  // The script writes its arguments beside itself, one per line. For /Create the fifth is the
  // definition's path, and the file is copied at once because the command deletes it after the
  // call. For /Delete it answers like schtasks does for an absent task.
  write_file(bin / "schtasks.exe",
             "#!/bin/sh\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n"
             "[ \"$1\" = /Create ] && cp \"$5\" \"$(dirname \"$0\")/task.xml\"\n"
             "[ \"$1\" = /Delete ] && { echo 'ERROR: The system cannot find the file specified.' >&2; exit 1; }\n"
             "echo SUCCESS\n");
  chmod((bin / "schtasks.exe").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The script's folder goes in front so that it is found first; the old entries stay because the
  // script itself needs cp and dirname.
  vl::testing::set_env("PATH", (bin.string() + ":" + old_path).c_str());
  vl::testing::set_env("COMPUTERNAME", "WORKSTATION42");
  Streams s;
  ScheduleDeps deps;
  deps.task_dir = dir.path();
  deps.program = "/opt/vellacort/vlsvc";
  deps.out = s.out;
  deps.err = s.err;
  const int installed = cmd_schedule_scan(std::vector<std::string>{"install"}, deps);
  // Read before the second command, which overwrites the same file.
  const std::string install_args = read_all(bin / "args.txt");
  const int removed = cmd_schedule_scan(std::vector<std::string>{"remove"}, deps);
  // Restored before the checks, as the environment is shared with later tests.
  vl::testing::set_env("PATH", old_path.c_str());
  vl::testing::set_env("COMPUTERNAME", nullptr);
  EXPECT_EQ(installed, 0);
  EXPECT_EQ(install_args, "/Create\n/TN\nVellacort scan\n/XML\n" + (dir / "vl-scan-task.xml").string() + "\n/F\n");
  EXPECT_EQ(read_all(bin / "task.xml"), utf16le_with_bom(scan_task_xml("Monday", "/opt/vellacort/vlsvc")));
  EXPECT_EQ(removed, 0);  // no such task: nothing printed
  EXPECT_EQ(read_all(bin / "args.txt"), "/Delete\n/TN\nVellacort scan\n/F\n");
  EXPECT_EQ(s.out_text(), "weekly scan scheduled: Monday 03:00 (catches up at next boot if the machine was off)\n");
  EXPECT_EQ(s.err_text(), "");
  EXPECT_FALSE(fs::exists(dir / "vl-scan-task.xml"));
}

// An executable of the right name lies in the current folder but must not be picked up from there.
TEST(SchtasksOnPath, NotFoundAndNotSearchedInTheCurrentFolder) {
  vl::testing::TempDir dir;
  write_file(dir / "schtasks.exe", "#!/bin/sh\nexit 0\n");
  chmod((dir / "schtasks.exe").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // An empty entry and "." both mean the current folder in a POSIX search path, so each form has
  // to be skipped.
  vl::testing::set_env("PATH", ":.:/nonexistent");
  EXPECT_FALSE(vl::system_program_path("schtasks.exe").has_value());
  Streams s;
  ScheduleDeps deps;
  // The schtasks member stays unset, so the command uses its default runner and reports that the
  // program cannot be run.
  deps.out = s.out;
  deps.err = s.err;
  EXPECT_EQ(cmd_schedule_scan(std::vector<std::string>{"remove"}, deps), 1);
  vl::testing::set_env("PATH", old_path.c_str());
  // The working folder is put back before dir goes out of scope.
  fs::current_path(cwd);
  EXPECT_EQ(s.err_text().rfind("cannot run schtasks: ", 0), 0u);
}
