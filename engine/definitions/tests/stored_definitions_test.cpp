// The stored copy at its real location: the data folder follows `ProgramData`, so the test
// points it at a temporary folder. Linux only (on Windows the path is fixed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/definitions/definitions.h"
#include "engine/definitions/live_definitions.h"
#include "engine/definitions/tests/signing.h"

namespace vl::definitions {
namespace {

using testing::envelope_for;
using testing::hash_text;

// Gives each test its own empty data folder by pointing ProgramData at it, and puts the
// environment back afterwards. The variable is process-wide, so these tests must not run beside
// other threads that read it.
class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/vl-defs-data-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("ProgramData");
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    if (old) old_ = old;
    ::setenv("ProgramData", dir_.c_str(), 1);
  }
  void TearDown() override {
    // An empty old_ means the variable was not set before, which differs from being set to an
    // empty string.
    if (old_) ::setenv("ProgramData", old_->c_str(), 1);
    else ::unsetenv("ProgramData");
    // With an error code, a failed clean-up does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

TEST_F(DataFolder, PathsMapIntoTheDataFolder) {
  EXPECT_EQ(stored_definitions_path(), dir_ / "Vellacort" / "definitions.json");
  EXPECT_EQ(stored_definitions_temp_path(), dir_ / "Vellacort" / "definitions.dat.tmp");
}

TEST_F(DataFolder, StoreOnAFreshMachineThenLoadAtStart) {
  // The subfolder must be missing here, so that the store below has to create it itself.
  ASSERT_FALSE(std::filesystem::exists(dir_ / "Vellacort"));
  const std::string env = envelope_for(nlohmann::json{{"version", 12},
                                                      {"allow", {hash_text(1)}},
                                                      {"block", {hash_text(2), hash_text(3)}}}
                                           .dump());
  auto e = store_definitions(env);
  ASSERT_FALSE(e) << *e;
  std::ifstream in(dir_ / "Vellacort" / "definitions.json", std::ios::binary);
  // The file must hold the envelope byte for byte, not a re-serialised form of it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), env);

  auto d = load_stored_definitions();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->version, 12u);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto live = load_definitions_at_start();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The counts follow from the payload: one allow hash and two block hashes.
  EXPECT_EQ(out, "definitions: v12 loaded (1 allow, 2 block)\n");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(live->allows(hash_text(1)));
  EXPECT_TRUE(live->blocks(hash_text(3)));
}

TEST_F(DataFolder, RejectedStoredCopyThenNoneStored) {
  std::filesystem::create_directories(dir_ / "Vellacort");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load.
  std::ofstream(dir_ / "Vellacort" / "definitions.json") << R"({"format":2})";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto live = load_definitions_at_start();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "definitions: stored copy rejected (unknown envelope format); ignoring it\n");
  // A rejected copy ends like an absent one: the reason goes to stderr, then stdout reports none
  // stored and the version stays 0.
  EXPECT_EQ(out, "definitions: none stored yet (shipped lists only)\n");
  EXPECT_EQ(live->version(), 0u);
}

}  // namespace
}  // namespace vl::definitions
