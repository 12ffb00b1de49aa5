// The weekly scan task: weekdays, the definition's bytes and the schtasks.exe calls.
#include <gtest/gtest.h>

#include "common/testing/xml_text.h"
#include "reports/scan/schedule_scan.h"
#include "reports/scan/tests/scan_fixture.h"

using namespace vl::reports;
using namespace vl::reports::testing;

namespace {

struct Call {
  std::vector<std::string> args;
  std::string task_file;  // the definition's bytes while schtasks ran
};

// Runs the command with a replaced schtasks that records each call and answers from reply_ or
// start_error_. The machine name ABC makes Wednesday the expected day.
class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    vl::testing::set_env("COMPUTERNAME", "ABC");
    deps_.task_dir = dir_.path();
    deps_.program = "C:\\Program Files\\Vellacort\\vlsvc.exe";
    deps_.out = s_.out;
    deps_.err = s_.err;
    deps_.schtasks = [this](const std::vector<std::string>& args) -> vl::Result<vl::ProcessOutput> {
      // The definition is read during the call because the command deletes it afterwards. For a
      // call without a definition the recorded text is empty. The call is recorded even when the
      // start is then made to fail.
      calls_.push_back({args, read_all(dir_ / "vl-scan-task.xml")});
      // A text here stands for a program that could not be started, as opposed to one that ran and
      // returned an exit code.
      if (!start_error_.empty()) return vl::err(start_error_);
      return reply_;
    };
  }
  void TearDown() override { vl::testing::set_env("COMPUTERNAME", nullptr); }
  int run(std::vector<std::string> args) { return cmd_schedule_scan(args, deps_); }

  vl::testing::TempDir dir_;
  Streams s_;
  ScheduleDeps deps_;
  std::vector<Call> calls_;
  vl::ProcessOutput reply_;
  std::string start_error_;
};

// The whole definition for machine ABC. The start boundary supplies the hour, 03:00, and the
// earliest date, while the day comes from DaysOfWeek. StartWhenAvailable is what the "catches up"
// message relies on, S-1-5-18 is the local system account and PT4H limits a run to four hours. The
// header declares UTF-16, so this text must go through utf16le_with_bom before it is written to a
// file.
const char* const kExpectedXml =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <Author>Quorvane LTD</Author>\n"
    "    <Description>Vellacort weekly scan. Examines the programs installed on this PC with the same detection "
    "engine that protects it. Runs quietly at low priority; results stay in C:\\ProgramData\\Vellacort\\scans. "
    "Remove Vellacort to remove this task.</Description>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <CalendarTrigger>\n"
    "      <StartBoundary>2026-01-01T03:00:00</StartBoundary>\n"
    "      <ScheduleByWeek>\n"
    "        <WeeksInterval>1</WeeksInterval>\n"
    "        <DaysOfWeek><Wednesday/></DaysOfWeek>\n"
    "      </ScheduleByWeek>\n"
    "    </CalendarTrigger>\n"
    "  </Triggers>\n"
    "  <Principals>\n"
    "    <Principal id=\"Author\">\n"
    "      <UserId>S-1-5-18</UserId>\n"
    "      <RunLevel>HighestAvailable</RunLevel>\n"
    "    </Principal>\n"
    "  </Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>\n"
    "    <StartWhenAvailable>true</StartWhenAvailable>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <ExecutionTimeLimit>PT4H</ExecutionTimeLimit>\n"
    "    <Priority>7</Priority>\n"
    "    <Enabled>true</Enabled>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>\"C:\\Program Files\\Vellacort\\vlsvc.exe\"</Command>\n"
    "      <Arguments>scan --full --scheduled</Arguments>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

}  // namespace

// For "ABC" the bytes 65, 66, 67 give 65 * 31 + 66 = 2081, then 2081 * 31 + 67 = 64578, which
// leaves 3 when divided by 7; with Sunday as 0 that is Wednesday. An empty name leaves h at 0, so
// Sunday. "abc" gives 96354 and remainder 6, Saturday, so the case of the name matters.
TEST(ScheduleScan, Weekdays) {
  const std::pair<const char*, const char*> cases[] = {{"ABC", "Wednesday"},       {"WORKSTATION42", "Monday"},
                                                       {"DESKTOP-1", "Wednesday"}, {"unknown", "Wednesday"},
                                                       {"", "Sunday"},             {"abc", "Saturday"}};
  for (auto [name, day] : cases) EXPECT_EQ(scan_weekday(name), day) << name;
}

TEST(ScheduleScan, DefinitionBytes) {
  EXPECT_EQ(scan_task_xml("Wednesday", "C:\\Program Files\\Vellacort\\vlsvc.exe"), kExpectedXml);
  const std::string bytes = utf16le_with_bom("<?xml \xc3\xa9\xf0\x9f\x98\x80");
  // U+00E9 takes one unit, E9 00, and U+1F600 takes the surrogate pair D83D DE00, low byte first
  // in each. With the mark and six ASCII characters that makes 2 + 12 + 2 + 4 = 20 bytes, given
  // explicitly because the text contains zeros.
  EXPECT_EQ(bytes, std::string("\xFF\xFE<\0?\0x\0m\0l\0 \0\xE9\0\x3D\xD8\x00\xDE", 20));
}

TEST(ScheduleScan, ProgramPathIsXmlTextAndReadsBackTheSame) {
  // Holds all five characters that XML escapes. The outer quotes of the command are part of the
  // element's text, so they are there again when it is read back.
  const std::string program = "C:\\Tools & <Co> \"x\" 'y'\\vlsvc.exe";
  const std::string xml = scan_task_xml("Monday", program);
  EXPECT_NE(xml.find("<Command>\"C:\\Tools &amp; &lt;Co&gt; &quot;x&quot; &apos;y&apos;\\vlsvc.exe\"</Command>"),
            std::string::npos);
  EXPECT_EQ(vl::testing::xml_element_text(xml, "Command"), "\"" + program + "\"");
  EXPECT_EQ(vl::testing::xml_element_text(xml, "Arguments"), "scan --full --scheduled");
}

TEST_F(Schedule, InstallWritesTheDefinitionAndRemovesItAfterwards) {
  // Words after the action are ignored.
  EXPECT_EQ(run({"install", "ignored"}), 0);
  EXPECT_EQ(s_.out_text(), "weekly scan scheduled: Wednesday 03:00 (catches up at next boot if the machine was off)\n");
  EXPECT_EQ(s_.err_text(), "");
  ASSERT_EQ(calls_.size(), 1u);
  const std::string file = vl::path_text(dir_ / "vl-scan-task.xml");
  EXPECT_EQ(calls_[0].args, (std::vector<std::string>{"/Create", "/TN", "Vellacort scan", "/XML", file, "/F"}));
  // The file held the full definition while schtasks ran and is gone once the command has
  // returned.
  EXPECT_EQ(calls_[0].task_file, utf16le_with_bom(kExpectedXml));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vl-scan-task.xml"));
  EXPECT_EQ(run({"install"}), 0);  // again: the same day, the task replaced by /F
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(Schedule, OutcomesOfSchtasks) {
  // A failed delete counts as success only when the message says that the file cannot be found;
  // the similar "Cannot find it" remains a failure. In the first failed install both outputs are
  // trimmed and joined without a space, "out" + "bad xml", and the invalid byte FF becomes U+FFFD.
  // Actions are case-sensitive, so "Install" gets the usage text.
  struct Case {
    std::vector<std::string> args;
    std::uint32_t exit_code;
    std::string out, err, start_error;
    int code;
    std::string printed, errors;
  } cases[] = {
      {{"remove"}, 0, "SUCCESS", "", "", 0, "weekly scan unscheduled\n", ""},
      {{"remove"}, 1, "", "ERROR: The system cannot find the file specified.\r\n", "", 0, "", ""},
      {{"remove"}, 1, "", "  ERROR: Access is denied.\r\n", "", 1, "", "schtasks failed: ERROR: Access is denied.\n"},
      {{"remove"}, 1, "", "ERROR: Cannot find it", "", 1, "", "schtasks failed: ERROR: Cannot find it\n"},
      {{"remove"}, 0, "", "", "No such file (os error 2)", 1, "", "cannot run schtasks: No such file (os error 2)\n"},
      {{"install"}, 1, " out \n", "\n bad xml \xff", "", 1, "", "schtasks failed: outbad xml \xef\xbf\xbd\n"},
      {{"install"}, 0, "", "", "denied (os error 5)", 1, "", "cannot run schtasks: denied (os error 5)\n"},
      {{}, 0, "", "", "", 2, "", kScheduleUsage},
      {{"Install"}, 0, "", "", "", 2, "", kScheduleUsage},
  };
  for (const auto& c : cases) {
    Streams s;
    deps_.out = s.out;
    deps_.err = s.err;
    reply_ = {c.exit_code, c.out, c.err};
    start_error_ = c.start_error;
    // Calls of earlier cases must not count towards this one.
    calls_.clear();
    EXPECT_EQ(run(c.args), c.code) << c.err;
    EXPECT_EQ(s.out_text(), c.printed) << c.err;
    EXPECT_EQ(s.err_text(), c.errors) << c.err;
    if (!c.args.empty() && c.args[0] == "remove") {
      ASSERT_EQ(calls_.size(), 1u);
      EXPECT_EQ(calls_[0].args, (std::vector<std::string>{"/Delete", "/TN", "Vellacort scan", "/F"}));
    }
    // A usage error is found before anything is started.
    if (c.code == 2) {
      EXPECT_TRUE(calls_.empty());
    }
    // Holds for failed installs too: the definition is removed whatever the outcome.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "vl-scan-task.xml"));
  }
}

TEST_F(Schedule, AnUnwritableTaskFolder) {
  // The parent of the task folder is a regular file, so the folder cannot be created whatever
  // rights the test runs with. The command has to stop there without calling schtasks.
  deps_.task_dir = dir_.write("a-file", "") / "tasks";
  EXPECT_EQ(run({"install"}), 1);
  EXPECT_EQ(s_.err_text().rfind("cannot write task definition: ", 0), 0u);
  EXPECT_TRUE(calls_.empty());
}
