#pragma once
// The last resort of every program: an exception that nothing below caught never ends the
// process unexplained. run_last_resort runs a program's body, and an exception that leaves it
// prints "<program>: unexpected error: <what>" on standard error and gives exit code 1; the
// terminate handler it installs does the same for one that leaves a thread, then ends the
// process with code 1.
#include <exception>
#include <string_view>

namespace vl {

// Prints the line for the exception now being handled (or "unknown exception").
void report_unexpected(std::string_view program, std::exception_ptr error) noexcept;
// Sets the terminate handler: the line for the current exception, then exit code 1.
void install_last_resort(std::string_view program) noexcept;

template <class Body>
int run_last_resort(std::string_view program, Body&& body) noexcept {
  install_last_resort(program);
  try {
    return body();
  } catch (...) {
    report_unexpected(program, std::current_exception());
  }
  return 1;
}

}  // namespace vl
