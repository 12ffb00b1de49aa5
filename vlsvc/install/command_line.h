#pragma once
// The service's command line that `install` registers, quoted for Windows.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/process.h"
#include "vlsvc/cli/args.h"

namespace vl::svc {

// One argument as it goes into a command line (common/process.h).
using vl::quote_argument;

// The program's full path in double quotes, " --service", then each argument quoted as above.
std::string service_command_line(const std::string& program, Args args);

}  // namespace vl::svc
