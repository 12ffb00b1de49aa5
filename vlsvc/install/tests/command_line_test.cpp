// Quoting of command-line arguments by the rules CommandLineToArgvW reads them with, and the
// service's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vlsvc/install/command_line.h"

using namespace vl::svc;

namespace {

// Splits a command line as CommandLineToArgvW does for the arguments after the program name.
std::vector<std::string> split_like_windows(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    // Spaces and tabs end an argument only while this is false. A quote flips it without being
    // copied, so quotes can also open in the middle of an argument.
    bool quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          // Before a quote, each pair of backslashes stands for one, and an odd one left over
          // makes the quote literal. Three backslashes and a quote give one backslash and a quote;
          // two give one backslash and a quote that flips the state.
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg.push_back('"');
            continue;
          }
          quoted = !quoted;
          continue;
        }
        arg.append(n, '\\');
        // The inner loop stopped on the character after the backslashes; stepping back lets the
        // outer loop's increment land on it.
        --i;
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      arg.push_back(c);
    }
    // Added even when empty, so a bare pair of quotes comes back as an empty argument.
    out.push_back(arg);
  }
  return out;
}

}  // namespace

TEST(CommandLine, QuotesWhatCommandLineToArgvWWouldSplitOrChange) {
  struct Case {
    std::string arg, quoted;
  };
  const std::vector<Case> cases = {
      {"--shadow", "--shadow"},
      {"C:\\models\\model.txt", "C:\\models\\model.txt"},
      {"C:\\dir\\", "C:\\dir\\"},  // no quotes around it: the backslash stays literal
      {"", "\"\""},
      {"C:\\m x\\model.txt", "\"C:\\m x\\model.txt\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"x\\\\ y", "\"x\\\\ y\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_argument(c.arg), c.quoted) << c.arg;
    // The round trip checks the meaning and not just the spelling: one argument in, the same one
    // out.
    EXPECT_EQ(split_like_windows(quote_argument(c.arg)), std::vector<std::string>{c.arg}) << c.arg;
  }
}

TEST(CommandLine, ServiceCommandLineCarriesEveryArgumentBack) {
  // The awkward values sit between plain ones, so a wrongly closed quote would shift the arguments
  // after it.
  std::vector<std::string> args = {"--model", "C:\\Program Files\\Vellacort\\model-v4.txt", "--log", "",
                                   "--block-hash", "ab\"c\\", "--shadow"};
  std::string line = service_command_line("C:\\Program Files\\Vellacort\\vlsvc.exe", args);
  EXPECT_EQ(line,
            "\"C:\\Program Files\\Vellacort\\vlsvc.exe\" --service --model \"C:\\Program "
            "Files\\Vellacort\\model-v4.txt\" --log \"\" --block-hash \"ab\\\"c\\\\\" --shadow");
  std::vector<std::string> want = {"C:\\Program Files\\Vellacort\\vlsvc.exe", "--service"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(split_like_windows(line), want);
  // The program's path is quoted even without a space in it, unlike an ordinary argument.
  EXPECT_EQ(service_command_line("C:\\v\\vlsvc.exe", {}), "\"C:\\v\\vlsvc.exe\" --service");
}
