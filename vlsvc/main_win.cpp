/*
 * Converts the wide arguments after the program name to UTF-8 and passes them to dispatch inside
 * run_last_resort, with console output set to UTF-8 first.
 */
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/last_resort.h"
#include "vlsvc/cli/dispatch.h"
#include "common/text.h"

int wmain(int argc, wchar_t** argv) {
  return vl::run_last_resort("vlsvc", [&] {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
      std::wstring w(argv[i]);
      args.push_back(vl::utf16_to_utf8(std::u16string(w.begin(), w.end())));
    }
    SetConsoleOutputCP(CP_UTF8);
    int code = vl::svc::dispatch(args, vl::svc::default_commands(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
  });
}
