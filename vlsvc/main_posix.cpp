#include <cstdio>
#include <string>
#include <vector>

#include "vlsvc/cli/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = vl::svc::dispatch(args, vl::svc::default_commands(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
