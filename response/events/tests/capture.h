#pragma once
// A scratch FILE* for code that prints, read back as text.
#include <cstdio>
#include <string>

#include "common/testing/test_env.h"

namespace vl::response::events::testing {

class Capture {
 public:
  Capture() : f_(vl::testing::temp_file()) {}
  ~Capture() { std::fclose(f_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::FILE* file() const { return f_; }
  // Everything printed so far; printing carries on at the end.
  std::string text() const {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) s.append(buf, n);
    std::fseek(f_, 0, SEEK_END);
    return s;
  }

 private:
  std::FILE* f_;
};

}  // namespace vl::response::events::testing
