#include "common/last_resort.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

namespace vl {
namespace {

char g_program[64] = "program";

}  // namespace

void report_unexpected(std::string_view program, std::exception_ptr error) noexcept {
  const char* what = "unknown exception";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "%.*s: unexpected error: %s\n", int(program.size()), program.data(), what);
  std::fflush(stdout);
  std::fflush(stderr);
}

void install_last_resort(std::string_view program) noexcept {
  std::size_t n = std::min(program.size(), sizeof g_program - 1);
  program.copy(g_program, n);
  g_program[n] = '\0';
  std::set_terminate([] {
    report_unexpected(g_program, std::current_exception());
    std::_Exit(1);
  });
}

}  // namespace vl
