// The settings commands through the program's dispatcher: exit code, what is printed, what is
// stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "state/settings.h"
#include "vlsvc/cli/dispatch.h"

using namespace vl::state;
using namespace vl::svc;

namespace {

using vl::testing::set_program_data;

// A data folder of its own for each test.
class SetCommands : public ::testing::Test {
 protected:
  void SetUp() override { set_program_data(vl::path_text(dir_.path())); }
  void TearDown() override { set_program_data(""); }
  std::string file() {
    std::ifstream in(settings_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  vl::testing::TempDir dir_{"vl-set-commands"};
};

}  // namespace

TEST_F(SetCommands, ThroughTheDispatcher) {
  const std::string on_line =
      "ransomware response ON -- a confirmed detection is stopped, its files restored, and its "
      "relaunch blocked\n";
  const std::string off_line =
      "ransomware response OFF -- detections are recorded but nothing is stopped automatically\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    std::optional<std::string> stored;
  } cases[] = {
      {{"set-arm"}, 2, "", "usage: vlsvc set-arm <on|off>\n", std::nullopt},
      {{"set-arm", "yes"}, 2, "", "usage: vlsvc set-arm <on|off>\n", std::nullopt},
      {{"set-report-home"}, 2, "", "usage: vlsvc set-report-home <on|off>\n", std::nullopt},
      {{"set-report-home", "OFF"}, 2, "", "usage: vlsvc set-report-home <on|off>\n", std::nullopt},
      {{"set-arm", "on"}, 0, on_line, "", "{\n  \"behavioural_arm\": true\n}"},
      {{"set-arm", "0"}, 0, off_line, "", "{\n  \"behavioural_arm\": false\n}"},
      {{"set-arm", "true"}, 0, on_line, "", "{\n  \"behavioural_arm\": true\n}"},
      {{"set-report-home", "off"}, 0, "cloud reporting OFF\n", "",
       "{\n  \"behavioural_arm\": true,\n  \"report_home\": false\n}"},
      {{"set-report-home", "1"}, 0, "cloud reporting ON\n", "",
       "{\n  \"behavioural_arm\": true,\n  \"report_home\": true\n}"},
      {{"set-arm", "false"}, 0, off_line, "",
       "{\n  \"behavioural_arm\": false,\n  \"report_home\": true\n}"},
  };
  const Commands commands = default_commands();
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = dispatch(c.args, commands, stderr);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << c.args[0];
    EXPECT_EQ(out, c.out) << c.args[0];
    EXPECT_EQ(err, c.err) << c.args[0];
    if (c.stored) {
      EXPECT_EQ(file(), *c.stored) << c.args[0];
    } else {
      EXPECT_EQ(std::filesystem::exists(settings_path()), false) << c.args[0];
    }
  }
}

TEST_F(SetCommands, FailureLine) {
  dir_.write("Vellacort", "x");
  for (const char* word : {"set-arm", "set-report-home"}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = dispatch(std::vector<std::string>{word, "on"}, default_commands(), stderr);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1) << word;
    EXPECT_EQ(out, "") << word;
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(could not write settings \(.+ \(os error \d+\)\); run elevated\n)")))
        << err;
  }
}

