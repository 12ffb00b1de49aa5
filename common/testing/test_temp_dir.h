#pragma once
// A fresh folder for one test, removed with its files at the end. The name is random, so test
// processes that run side by side never share one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "common/testing/test_env.h"
#include "common/text.h"

namespace vl::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vl-test") {
    std::random_device rd;
    std::uint64_t r = (std::uint64_t(rd()) << 32) ^ rd();
    path_ = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(r));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes `bytes` to a file of that name in the folder and gives its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// The names of the entries of a folder, sorted; none when the folder is missing.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(vl::path_text(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vl::testing
