#pragma once
// Test helpers for the whole update: `check-update` run with its lines caught, and the names of
// the files left in a folder.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "update/apply.h"

namespace vl::update::testing {

// The exit code of cmd_check_update and every line it (and the steps it runs) printed.
inline std::pair<int, std::string> run_check_update(ApplyEnv& env) {
  std::FILE* out = vl::testing::temp_file();
  env.out = out;
  int code = cmd_check_update(env, out);
  std::string text = vl::testing::file_text(out);
  std::fclose(out);
  return {code, text};
}

// The sorted file names in `dir`; none when it does not exist.
inline std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vl::update::testing
