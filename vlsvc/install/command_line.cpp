#include "vlsvc/install/command_line.h"

namespace vlsvc {

std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string service_command_line(const std::string& program, Args args) {
  std::string line = "\"" + program + "\" --service";
  for (const auto& a : args) line += " " + quote_argument(a);
  return line;
}

}  // namespace vlsvc
