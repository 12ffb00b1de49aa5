// The parts of running child programs that are the same on every platform.
#include "common/process.h"

#include "common/os_error.h"
#include "common/text.h"

namespace vl {

Result<std::filesystem::path> require_system_program(std::string_view name) {
  auto program = system_program_path(name);
  if (!program) return err(os_error_text(2));  // the system's "file not found"
  return std::move(*program);
}

Result<ProcessOutput> run_system_program(std::string_view name, const std::vector<std::string>& args) {
  auto program = require_system_program(name);
  if (!program) return err(program.error());
  return run_process(*program, args);
}

std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Length of the run of backslashes just before the current character, held back because how they
  // are written depends on what follows.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote becomes three: two that read back as one, and one that
      // escapes the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      // Backslashes before an ordinary character are literal and stay as they are.
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // An argument that ends in one backslash gets two here; a single one would escape the closing
  // quote and run into the next argument.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::u16string windows_command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::u16string line = u"\"" + utf8_to_utf16(path_text(program)) + u"\"";
  for (const auto& a : args) {
    line += u' ';
    line += utf8_to_utf16(quote_argument(a));
  }
  return line;
}

}  // namespace vl
