#pragma once
// A recording schtasks.exe put first on PATH for a test: every run appends its arguments to a
// log as "[arg][arg]...\n"; a run whose first argument equals $FAIL_ON writes " access denied "
// on standard error and exits with 5. PATH and FAIL_ON are restored when it goes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/file_text.h"
#include "common/testing/test_env.h"

namespace vl::update::testing {

class SchtasksStub {
 public:
  explicit SchtasksStub(const std::filesystem::path& dir) : bin_(dir / "bin"), log_(dir / "schtasks.log") {
    std::filesystem::create_directories(bin_);
    std::ofstream(bin_ / "schtasks.exe")
        << "#!/bin/sh\n"
           "for a in \"$@\"; do printf '[%s]' \"$a\" >> '" << log_.string() << "'; done\n"
           "echo >> '" << log_.string() << "'\n"
           "if [ \"$1\" = \"$FAIL_ON\" ]; then echo ' access denied ' >&2; exit 5; fi\n";
    std::filesystem::permissions(bin_ / "schtasks.exe", std::filesystem::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    vl::testing::set_env("PATH", (bin_.string() + ":" + old_path_).c_str());
    vl::testing::set_env("FAIL_ON", "none");
  }
  ~SchtasksStub() {
    vl::testing::set_env("PATH", old_path_.c_str());
    vl::testing::set_env("FAIL_ON", nullptr);
  }
  SchtasksStub(const SchtasksStub&) = delete;
  SchtasksStub& operator=(const SchtasksStub&) = delete;

  // What the runs were asked so far; empty when none ran.
  std::string record() const {
    return std::filesystem::exists(log_) ? vl::testing::read_text(log_) : std::string();
  }

 private:
  std::filesystem::path bin_, log_;
  std::string old_path_;
};

}  // namespace vl::update::testing
