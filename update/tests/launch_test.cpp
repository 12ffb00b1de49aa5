// The update task: script and task file bytes, the schtasks.exe sequence (a recording stand-in
// on PATH) and the command `apply-update`.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/testing/xml_text.h"
#include "update/launch.h"
#include "update/tests/schtasks_stub.h"

namespace vl::update {
namespace {

const char kMsiScript[] =
    "@echo off\r\n"
    "sc.exe stop vlsvc\r\n"
    "set /a n=0\r\n"
    ":wait\r\n"
    "sc.exe query vlsvc | find \"STOPPED\" >nul\r\n"
    "if not errorlevel 1 goto go\r\n"
    "set /a n+=1\r\n"
    "if %n% geq 60 goto go\r\n"
    "timeout /t 1 /nobreak >nul\r\n"
    "goto wait\r\n"
    ":go\r\n"
    "msiexec.exe /i \"C:\\u\\Setup.MsI\" /qn /norestart /l*v \"C:\\u\\apply-update.log\"\r\n"
    "schtasks.exe /Delete /TN \"Vellacort update\" /F\r\n";

// The trigger date lies far in the future, so what starts the task is the /Run call that the
// Launch tests record. S-1-5-18 is the LocalSystem account and PT10M a limit of ten minutes. The
// header says UTF-16 although this constant is narrow text; task_xml_file does the widening.
const char kTaskXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <Author>Quorvane LTD</Author>\n"
    "    <Description>Applies a verified Vellacort update, then removes itself.</Description>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <TimeTrigger><StartBoundary>2099-01-01T03:00:00</StartBoundary><Enabled>true</Enabled></TimeTrigger>\n"
    "  </Triggers>\n"
    "  <Principals>\n"
    "    <Principal id=\"Author\"><UserId>S-1-5-18</UserId><RunLevel>HighestAvailable</RunLevel></Principal>\n"
    "  </Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <ExecutionTimeLimit>PT10M</ExecutionTimeLimit>\n"
    "    <Enabled>true</Enabled>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec><Command>cmd.exe</Command><Arguments>/c \"C:\\u\\apply-update.cmd\"</Arguments></Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

TEST(UpdateScript, Bodies) {
  // The extension is recognised in any letter case. The expected script asks for the service state
  // up to 60 times with a one-second pause between: each miss adds one to n, and when n reaches 60
  // it installs anyway, after 59 pauses.
  EXPECT_EQ(update_script("C:\\u\\Setup.MsI", "C:\\u\\apply-update.log"), kMsiScript);
  const char exe[] = "@echo off\r\n\"C:\\u\\Vellacort-Setup-1.0.0.exe\" /S\r\n"
                     "schtasks.exe /Delete /TN \"Vellacort update\" /F\r\n";
  // An .exe gets a shorter script that neither stops the service nor uses the log path.
  EXPECT_EQ(update_script("C:\\u\\Vellacort-Setup-1.0.0.exe", "C:\\u\\apply-update.log"), exe);
  // "msi" appears here only in a folder name, which must not select msiexec.
  EXPECT_EQ(update_script("/u/msi/setup", "/u/msi/apply-update.log").find("msiexec"), std::string::npos);
}

TEST(TaskXml, TextAndUtf16File) {
  EXPECT_EQ(task_xml("C:\\u\\apply-update.cmd"), kTaskXml);
  std::string file = task_xml_file("C:\\u\\apply-update.cmd");
  // Two bytes of byte order mark, then two per character. sizeof also counts the closing NUL,
  // hence the minus one.
  ASSERT_EQ(file.size(), 2 + 2 * (sizeof kTaskXml - 1));
  // The length is given because the expected text holds a NUL; without it the string would end
  // after '<'.
  EXPECT_EQ(file.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  // The text is all ASCII, so each character is its own low byte followed by a zero high byte.
  // Character 0, '<', is at offsets 2 and 3.
  for (std::size_t i = 0; i + 1 < sizeof kTaskXml; ++i) {
    ASSERT_EQ(file[2 + 2 * i], kTaskXml[i]);
    ASSERT_EQ(file[3 + 2 * i], '\0');
  }
}

TEST(TaskXml, ScriptPathIsXmlTextAndReadsBackTheSame) {
  // Holds all five characters that XML has predefined entities for: & < > and both quotes.
  const std::string script = "C:\\A & B <x> \"q\" 'r'\\apply-update.cmd";
  const std::string xml = task_xml(script);
  EXPECT_NE(xml.find("/c \"C:\\A &amp; B &lt;x&gt; &quot;q&quot; &apos;r&apos;\\apply-update.cmd\""),
            std::string::npos);
  // Reading the element back must give the original path, which would also catch text that was
  // escaped twice.
  EXPECT_EQ(vl::testing::xml_element_text(xml, "Arguments"), "/c \"" + script + "\"");
  EXPECT_EQ(vl::testing::xml_element_text(xml, "Command"), "cmd.exe");
}

class Launch : public ::testing::Test {
 protected:
  // The work folder is kept apart from the stub's bin folder and log, which lie directly in dir_.
  // The old current folder has to be saved before the switch.
  void SetUp() override {
    schtasks_ = std::make_unique<testing::SchtasksStub>(dir_.path());
    work_ = dir_.path() / "work";
    std::filesystem::create_directories(work_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_);
  }
  // Leaves the work folder before dir_ is destroyed, so the process is not left in a deleted
  // folder.
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    schtasks_.reset();
  }
  struct Ran {
    int code;
    std::string out, err;
  };
  Ran apply(const std::string& path) {
    std::FILE* out = vl::testing::temp_file();
    std::FILE* err = vl::testing::temp_file();
    // Values in a braced list are evaluated left to right, so the command has finished before
    // either stream is read.
    Ran r{cmd_apply_update(path, out, err), vl::testing::file_text(out), vl::testing::file_text(err)};
    std::fclose(out);
    std::fclose(err);
    return r;
  }

  vl::testing::TempDir dir_;
  std::unique_ptr<testing::SchtasksStub> schtasks_;
  std::filesystem::path work_, old_cwd_;
};

TEST_F(Launch, RelativePathIsMadeAbsoluteForTheTask) {
  std::ofstream(work_ / "Setup.exe") << "MZ";
  Ran r = apply("Setup.exe");
  EXPECT_EQ(r.code, 0);
  // The message repeats the path as it was typed, while the script and the task file get the
  // absolute one; a scheduled task does not start in the caller's folder.
  EXPECT_EQ(r.out, "launcher fired; the scheduled task is applying Setup.exe\n");
  EXPECT_EQ(r.err, "");
  const std::string abs = (work_ / "Setup.exe").string();
  const std::string script = (work_ / "apply-update.cmd").string();
  EXPECT_EQ(vl::testing::read_text(script),
            "@echo off\r\n\"" + abs + "\" /S\r\nschtasks.exe /Delete /TN \"Vellacort update\" /F\r\n");
  EXPECT_EQ(vl::testing::read_text(work_ / "apply-update-task.xml"), task_xml_file(script));
  EXPECT_EQ(schtasks_->record(),
            "[/Delete][/TN][Vellacort update][/F]\n"
            "[/Create][/TN][Vellacort update][/XML][" + (work_ / "apply-update-task.xml").string() + "][/F]\n"
            "[/Run][/TN][Vellacort update]\n");
}

TEST_F(Launch, FailuresAndTheirLines) {
  std::ofstream(work_ / "a.msi") << "x";
  struct Case {
    const char* fail_on;
    const char* path;
    // The stub writes " access denied " with spaces and a newline around it, so these lines also
    // show that the text is trimmed.
    const char* err;
  } cases[] = {
      {"/Create", "a.msi", "apply-update failed: launch: schtasks /Create failed: access denied\n"},
      {"/Run", "a.msi", "apply-update failed: launch: schtasks /Run failed: access denied\n"},
      {"none", "missing.exe", "apply-update failed: no such file: missing.exe\n"},
  };
  for (const auto& c : cases) {
    // Set again for each case, because the variable stays in the environment. "none" equals no
    // first argument, so in the last case only the missing file can cause the failure.
    vl::testing::set_env("FAIL_ON", c.fail_on);
    Ran r = apply(c.path);
    EXPECT_EQ(r.code, 1) << c.fail_on;
    EXPECT_EQ(r.out, "") << c.fail_on;
    EXPECT_EQ(r.err, c.err) << c.fail_on;
  }
  // The .msi script was written before schtasks ran.
  EXPECT_NE(vl::testing::read_text(work_ / "apply-update.cmd").find("msiexec.exe /i \"" +
                                                                    (work_ / "a.msi").string()),
            std::string::npos);
}

TEST(UpdatesDir, FromProgramData) {
  vl::testing::set_program_data("/pd");
  // The expected path is joined with the / operator, so the test does not depend on the platform's
  // separator.
  EXPECT_EQ(updates_dir(), std::filesystem::path("/pd") / "Vellacort" / "updates");
  vl::testing::set_program_data("");
  EXPECT_EQ(updates_dir(), std::filesystem::path("C:\\ProgramData") / "Vellacort" / "updates");
}

}  // namespace
}  // namespace vl::update
