#pragma once
// Everything written so far to a scratch file (vl::testing::temp_file).
#include <cstdio>
#include <string>

namespace vl::testing {

inline std::string file_text(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

}  // namespace vl::testing
