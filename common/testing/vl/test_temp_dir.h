#pragma once
// A fresh folder for one test, removed with its files at the end. The name is random, so test
// processes that run side by side never share one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif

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

// A scratch file open for update, for code that prints to a FILE*; it is gone once closed.
// (std::tmpfile is not used: on Windows it creates its files in the drive's root folder, where
// test processes running side by side can fail to get one.)
inline std::FILE* temp_file() {
  std::random_device rd;
  std::uint64_t r = (std::uint64_t(rd()) << 32) ^ rd();
  std::filesystem::path p = std::filesystem::temp_directory_path() / ("vl-out-" + std::to_string(r));
#ifdef _WIN32
  return _wfopen(p.c_str(), L"w+bD");
#else
  std::FILE* f = std::fopen(p.c_str(), "w+b");
  if (f) ::unlink(p.c_str());
  return f;
#endif
}

// Points the data folder (the `ProgramData` variable) at `value`; empty text removes it.
inline void set_program_data(const std::string& value) {
#ifdef _WIN32
  std::wstring w = std::filesystem::u8path(value).wstring();
  _wputenv_s(L"ProgramData", w.c_str());
#else
  if (value.empty())
    ::unsetenv("ProgramData");
  else
    ::setenv("ProgramData", value.c_str(), 1);
#endif
}

}  // namespace vl::testing
