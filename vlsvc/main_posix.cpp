/*
 * Passes the arguments after the program name to dispatch inside run_last_resort and flushes both
 * streams before returning its code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "common/last_resort.h"
#include "vlsvc/cli/dispatch.h"

int main(int argc, char** argv) {
  return vl::run_last_resort("vlsvc", [&] {
    std::vector<std::string> args(argv + 1, argv + argc);
    int code = vl::svc::dispatch(args, vl::svc::default_commands(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
  });
}
