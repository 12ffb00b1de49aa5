/*
 * Pins down the service's status file: its exact JSON text, its state words, its paths and how it
 * is written to disk. The text tests pass fixed epochs and compare whole literals, so they touch
 * no files. The StatusFile tests point the data folder at a temporary one, call write_status, then
 * read the bytes back and compare them with status_text, whose output the literals already vouch
 * for. Write failures are provoked by putting a file where a folder belongs, or the reverse.
 */
#include "state/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/stored_file.h"
#include "common/data_dir.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"

using namespace vl;
using namespace vl::state;

namespace {

using vl::testing::set_program_data;

// Points the data folder at a fresh temporary folder for one test.
class StatusFile : public ::testing::Test {
 protected:
  void SetUp() override { set_program_data(vl::path_text(dir_.path())); }
  // dir_ is still alive here, so the override is dropped before the folder's owner is destroyed
  // and later tests do not inherit the path.
  void TearDown() override { set_program_data(""); }
  std::string read_status() {
    // The read is capped at 1 MiB. EXPECT is used because gtest's ASSERT macros cannot return from
    // a function with a result; a failed read is reported and the caller's comparison still runs.
    FileRead r = read_file_capped(status_path(), 1 << 20);
    EXPECT_EQ(r.status, ReadStatus::ok);
    return r.bytes;
  }
  vl::testing::TempDir dir_{"vl-status"};
};

}  // namespace

TEST(StatusText, ExactBytesForEveryState) {
  struct Case {
    // Held as a raw number so that the table can also carry values with no enumerator, such as
    // 200.
    std::uint8_t value;
    const char* mode;
    // The third row uses the largest 64-bit value: all twenty digits must come out, which a signed
    // number or a double would not manage.
    std::uint64_t epoch;
    // Whole text, so key order, two-space indent and the missing final newline all count.
    // "protecting" is true for state 1 alone.
    const char* want;
  } cases[] = {
      {0, "armed", 0, "{\n  \"mode\": \"armed\",\n  \"protecting\": false,\n  \"state\": \"starting\",\n  \"updated_epoch\": 0\n}"},
      {1, "armed", 1765500000, "{\n  \"mode\": \"armed\",\n  \"protecting\": true,\n  \"state\": \"ok\",\n  \"updated_epoch\": 1765500000\n}"},
      {1, "shadow", 18446744073709551615ull, "{\n  \"mode\": \"shadow\",\n  \"protecting\": true,\n  \"state\": \"ok\",\n  \"updated_epoch\": 18446744073709551615\n}"},
      {2, "armed", 7, "{\n  \"mode\": \"armed\",\n  \"protecting\": false,\n  \"state\": \"restart-required\",\n  \"updated_epoch\": 7\n}"},
      {3, "shadow", 42, "{\n  \"mode\": \"shadow\",\n  \"protecting\": false,\n  \"state\": \"no-driver\",\n  \"updated_epoch\": 42\n}"},
      // A value past the table reads as the last state.
      {200, "armed", 1, "{\n  \"mode\": \"armed\",\n  \"protecting\": false,\n  \"state\": \"no-driver\",\n  \"updated_epoch\": 1\n}"},
      // JSON escaping of the mode text.
      {1, "a\"b\\c\n\x01\xc3\xa9", 5, "{\n  \"mode\": \"a\\\"b\\\\c\\n\\u0001\xc3\xa9\",\n  \"protecting\": true,\n  \"state\": \"ok\",\n  \"updated_epoch\": 5\n}"},
      {0, "", 5, "{\n  \"mode\": \"\",\n  \"protecting\": false,\n  \"state\": \"starting\",\n  \"updated_epoch\": 5\n}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_text(static_cast<ServiceState>(c.value), c.mode, c.epoch), c.want)
        << int(c.value) << " " << c.mode;
}

TEST(StatusText, ModeThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // The byte 0xff cannot occur in UTF-8. It becomes U+FFFD, bytes ef bf bd, and the "a" before it
  // survives.
  EXPECT_EQ(status_text(ServiceState::Ok, "a\xff", 1),
            "{\n  \"mode\": \"a\xef\xbf\xbd\",\n  \"protecting\": true,\n  \"state\": \"ok\",\n  \"updated_epoch\": 1\n}");
}

TEST(StatusText, StateWords) {
  EXPECT_EQ(state_word(ServiceState::Starting), "starting");
  EXPECT_EQ(state_word(ServiceState::Ok), "ok");
  EXPECT_EQ(state_word(ServiceState::RestartRequired), "restart-required");
  EXPECT_EQ(state_word(ServiceState::NoDriver), "no-driver");
  EXPECT_EQ(state_word(static_cast<ServiceState>(255)), "no-driver");
}

TEST(StatusText, EpochSecondsIsZeroBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(epoch_seconds(system_clock::time_point{}), 0u);
  // A year before the epoch is a negative count; converted straight to unsigned it would become a
  // huge time, so zero is required.
  EXPECT_EQ(epoch_seconds(system_clock::time_point{} - hours(24 * 365)), 0u);
  // Fractions are dropped, not rounded: 1765500000.999 s gives 1765500000.
  EXPECT_EQ(epoch_seconds(system_clock::time_point{} + seconds(1765500000) + milliseconds(999)),
            1765500000u);
}

TEST_F(StatusFile, PathIsInTheDataFolder) {
  EXPECT_EQ(status_path(), dir_.path() / "Vellacort" / "status.json");
  // The temporary file sits beside the final one, so the rename stays inside one folder.
  EXPECT_EQ(status_temp_path(), dir_.path() / "Vellacort" / "status.json.tmp");
}

TEST(StatusPath, FixedWindowsPathWithoutProgramData) {
  set_program_data("");
  // The separator tells Windows from other platforms at run time, so both branches compile
  // everywhere.
  if (std::filesystem::path::preferred_separator == '\\')
    EXPECT_EQ(vl::path_text(status_path()), "C:\\ProgramData\\Vellacort\\status.json");
  else
    EXPECT_EQ(status_path(), vl::vellacort_dir() / "status.json");
}

TEST_F(StatusFile, FirstWriteCreatesTheFolderAndWritesTheCurrentTime) {
  ASSERT_FALSE(std::filesystem::exists(dir_.path() / "Vellacort"));
  // The written time is unknown but must lie between these two readings. If the clock ticks from
  // 100 to 101 during the write, the loop below accepts either second.
  std::uint64_t before = epoch_seconds(std::chrono::system_clock::now());
  auto e = write_status(ServiceState::Ok, "armed");
  std::uint64_t after = epoch_seconds(std::chrono::system_clock::now());
  // The returned optional holds an error message, so empty means success.
  ASSERT_FALSE(e) << *e;
  std::string bytes = read_status();
  bool matched = false;
  for (std::uint64_t t = before; t <= after; ++t)
    matched = matched || bytes == status_text(ServiceState::Ok, "armed", t);
  EXPECT_TRUE(matched) << bytes;
  EXPECT_FALSE(std::filesystem::exists(status_temp_path()));
}

TEST_F(StatusFile, LaterWritesReplaceTheFileAndTheLeftoverTemporaryFile) {
  using namespace std::chrono;
  const auto t = system_clock::time_point{} + seconds(1000);
  ASSERT_FALSE(write_status(ServiceState::Starting, "armed", t));
  EXPECT_EQ(read_status(), status_text(ServiceState::Starting, "armed", 1000));
  // A temporary file left behind by a failed rename is simply replaced.
  dir_.write("Vellacort/status.json.tmp", "partial");
  // State, mode and time all differ from the first write, so a stale file cannot match the
  // expected 1005 text.
  ASSERT_FALSE(write_status(ServiceState::NoDriver, "shadow", t + seconds(5)));
  EXPECT_EQ(read_status(), status_text(ServiceState::NoDriver, "shadow", 1005));
  EXPECT_FALSE(std::filesystem::exists(status_temp_path()));
}

TEST_F(StatusFile, ClockBefore1970WritesZero) {
  using namespace std::chrono;
  ASSERT_FALSE(write_status(ServiceState::RestartRequired, "armed",
                            system_clock::time_point{} - seconds(3600)));
  EXPECT_EQ(read_status(), status_text(ServiceState::RestartRequired, "armed", 0));
}

TEST_F(StatusFile, FolderThatCannotBeCreatedIsAnErrorAndWritesNothing) {
  // The data folder's "Vellacort" is a file, so the folder cannot be made.
  dir_.write("Vellacort", "not a folder");
  auto e = write_status(ServiceState::Ok, "armed");
  ASSERT_TRUE(e);
  // The message must carry the system's error code, not just say that the write failed.
  EXPECT_NE(e->find("(os error "), std::string::npos) << *e;
}

TEST_F(StatusFile, FailedWriteKeepsThePreviousFile) {
  using namespace std::chrono;
  const auto t = system_clock::time_point{} + seconds(10);
  ASSERT_FALSE(write_status(ServiceState::Ok, "armed", t));
  // A folder in the temporary file's place makes the write fail.
  std::filesystem::create_directories(status_temp_path());
  auto e = write_status(ServiceState::NoDriver, "armed", t + seconds(5));
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("(os error "), std::string::npos) << *e;
  // The failed call would have written NoDriver at 15. Finding Ok at 10 shows that the final file
  // is left alone until the temporary one is complete.
  EXPECT_EQ(read_status(), status_text(ServiceState::Ok, "armed", 10));
}
