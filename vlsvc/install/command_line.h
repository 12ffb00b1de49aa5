#pragma once
// Windows command lines: one argument quoted so that CommandLineToArgvW (and the C runtime)
// read it back unchanged, and the service's command line that `install` registers.
#include <filesystem>
#include <string>
#include <string_view>

#include "vlsvc/cli/args.h"

namespace vlsvc {

// The argument as it goes into a command line: bare when it is not empty and holds no space,
// tab, line break or double quote; else in double quotes, with each quote escaped by a backslash
// and the backslashes before a quote (or before the closing quote) doubled.
std::string quote_argument(std::string_view arg);

// The program's full path in double quotes, " --service", then each argument quoted as above.
std::string service_command_line(const std::string& program, Args args);

}  // namespace vlsvc
