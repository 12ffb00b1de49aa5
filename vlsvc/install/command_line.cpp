/*
 * Joins the parts with single spaces; without arguments the line ends at `--service`.
 */
#include "vlsvc/install/command_line.h"

namespace vl::svc {

std::string service_command_line(const std::string& program, Args args) {
  std::string line = "\"" + program + "\" --service";
  for (const auto& a : args) line += " " + quote_argument(a);
  return line;
}

}  // namespace vl::svc
