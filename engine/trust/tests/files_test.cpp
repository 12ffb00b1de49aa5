// The platform's own check on files made here: whatever the system, an unsigned image and a
// file that is not an image carry no signature.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "engine/trust/tests/pe_builder.h"
#include "common/text.h"
#include "engine/trust/trust.h"

namespace vl::trust {
namespace {

// Gives each test its own directory: the framework builds a new fixture object per test and runs
// SetUp before and TearDown after its body.
class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = std::filesystem::temp_directory_path() / ("vl-trust-files-" + std::to_string(stamp));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The stream closes when the function returns, so the contents are flushed before a verifier
  // opens the returned path.
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    auto p = dir_ / name;
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path_text(p);
  }
  std::filesystem::path dir_;
};

TEST_F(TempFiles, UnsignedFilesAreNotSigned) {
  auto verifier = make_system_trust_verifier();
  // Covers both image formats as well as two files that are no image at all, one of them with no
  // bytes.
  const std::vector<std::string> paths = {
      write("plain.exe", testing::build_pe()),
      write("plain32.exe", testing::build_pe({.pe32_plus = false})),
      write("notes.txt", {'n', 'o', 't', 'e', 's', '\n'}),
      write("empty.bin", {}),
      write("\xC3\xA4rger.exe", testing::build_pe()),  // a non-ASCII name
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    TrustResult r = verifier->verify_file(p, no_file);
    // Equality covers the whole result; the checks below name the field that was wrongly filled.
    EXPECT_EQ(r, trust_not_signed());
    EXPECT_FALSE(r.source);
    EXPECT_FALSE(r.signer);
    EXPECT_FALSE(r.revocation_unchecked);
  }
}

}  // namespace
}  // namespace vl::trust
