#include <cstdlib>
#include <string>

#include "common/data_dir.h"
#include "common/text.h"

namespace vl {

std::filesystem::path program_data_dir() {
  const char* v = std::getenv("ProgramData");
  if (v && *v && !utf8_check(v)) return std::filesystem::path(v);
  return "/var/lib";
}

std::filesystem::path vellacort_dir() { return program_data_dir() / "Vellacort"; }

std::filesystem::path fixed_data_path(std::string_view rel) {
  std::filesystem::path p = vellacort_dir();
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('\\', start);
    if (end == std::string_view::npos) end = rel.size();
    if (end > start) p /= std::string(rel.substr(start, end - start));
    start = end + 1;
  }
  return p;
}

std::filesystem::path default_log_path() { return fixed_data_path("vlsvc.log"); }

}  // namespace vl
