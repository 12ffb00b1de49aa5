/*
 * Checks the settings file from both sides: what readers make of good and damaged content, and
 * which bytes a write leaves behind. The Settings fixture points the data folder at a temporary
 * directory, and put() and file() go around the library to plant and inspect raw bytes. Later
 * tests run readers and writers in several threads at once, then drive the arm watcher against
 * FakeTarget with its output caught in an OutFile. Table-driven tests reuse one folder for all
 * their cases, so they reset or overwrite the settings file before each one.
 */
#include "state/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/test_temp_dir.h"
#include "common/text.h"

using namespace vl::state;

namespace {

using vl::testing::set_program_data;

// A file that cannot be opened gives an empty string, the same as an empty file, so tests that
// care about the difference ask the file system instead.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A data folder of its own for each test.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override { set_program_data(vl::path_text(dir_.path())); }
  void TearDown() override { set_program_data(""); }
  // Writes straight to the file without lock or temporary file, as some other program might. The
  // folder is made first because an ofstream does not create one, and binary mode keeps line ends
  // as given.
  void put(const std::string& bytes) {
    std::filesystem::create_directories(dir_.path() / "Vellacort");
    std::ofstream(settings_path(), std::ios::binary) << bytes;
  }
  std::string file() { return slurp(settings_path()); }
  // Being a member, the directory exists before SetUp runs and is still there during TearDown.
  vl::testing::TempDir dir_{"vl-settings"};
};

// A file the tests read back what was printed to.
class OutFile {
 public:
  explicit OutFile(const std::filesystem::path& p) : path_(p) {
    // Mode "w+b" empties an existing file, so a loop that opens the same name for each case starts
    // with no text from the case before.
    f_ = std::fopen(vl::path_text(p).c_str(), "w+b");
  }
  ~OutFile() {
    if (f_) std::fclose(f_);
  }
  std::FILE* get() { return f_; }
  std::string text() {
    // The text is read back through a second handle, which sees just what has left this stream's
    // buffer.
    std::fflush(f_);
    return slurp(path_);
  }

 private:
  std::filesystem::path path_;
  std::FILE* f_ = nullptr;
};

// The flag is atomic because the watcher thread stores it while the test thread reads it.
struct FakeTarget : ArmTarget {
  std::atomic<bool> flag{false};
  bool armed() const override { return flag.load(); }
  bool exchange_armed(bool v) override { return flag.exchange(v); }
};

// The watcher's log of two changes: armed, then disarmed, each line with its time stamp.
bool armed_then_disarmed(const std::string& log) {
  // Matches a stamp such as "[2001-02-03 04:05:06] ". regex_match has to cover the whole log, so a
  // repeated, missing or extra line makes the check fail.
  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
  return std::regex_match(
      log,
      std::regex(stamp +
                 R"(behavioural response: ARMED -- a detection kills the tree, restores files, and blocks respawn \(settings change, applied live\)\n)" +
                 stamp +
                 R"(behavioural response: disarmed -- detections are recorded, nothing is stopped automatically \(settings change, applied live\)\n)"));
}

// Polls every 10 ms for up to 1000 rounds, about ten seconds, and then tries a last time. It
// returns as soon as the condition holds, so the long limit costs time only when a test is
// failing.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace

TEST_F(Settings, PathIsInTheDataFolder) {
  EXPECT_EQ(settings_path(), dir_.path() / "Vellacort" / "settings.json");
}

TEST(SettingsPath, FixedWindowsPathWithoutProgramData) {
  set_program_data("");
  // The literal path applies to Windows alone; where the separator is a slash this test checks
  // nothing.
  if (std::filesystem::path::preferred_separator == '\\') {
    EXPECT_EQ(vl::path_text(settings_path()), "C:\\ProgramData\\Vellacort\\settings.json");
  }
}

// Each case: file content (none = no file) and what the three readers give, where empty means
// "the caller's default".
TEST_F(Settings, ReadersGiveTheBooleanOrTheDefault) {
  using B = std::optional<bool>;
  // An empty B stands for "follows the fallback", which differs from an explicit false. The cases
  // cover values of the wrong type, keys in the wrong place or case, marks before and after a
  // blank, and input that is cut short or nested 100000 levels deep.
  struct Case {
    const char* name;
    std::optional<std::string> content;
    B arm, report, update;
  } cases[] = {
      {"no file", std::nullopt, {}, {}, {}},
      {"empty", "", {}, {}, {}},
      {"white space only", " \n", {}, {}, {}},
      {"null", "null", {}, {}, {}},
      {"list", "[true]", {}, {}, {}},
      {"boolean", "true", {}, {}, {}},
      {"string", "\"report_home\"", {}, {}, {}},
      {"empty object", "{}", {}, {}, {}},
      {"arm only", "{\"behavioural_arm\": true}", true, {}, {}},
      {"all false", "{\"auto_update\":false,\"behavioural_arm\":false,\"report_home\":false}", false,
       false, false},
      {"all true", "{\"auto_update\":true,\"behavioural_arm\":true,\"report_home\":true}", true, true,
       true},
      {"string true", "{\"report_home\": \"true\"}", {}, {}, {}},
      {"number", "{\"report_home\": 1, \"auto_update\": 0}", {}, {}, {}},
      {"null member", "{\"behavioural_arm\": null}", {}, {}, {}},
      {"nested", "{\"x\": {\"report_home\": false}}", {}, {}, {}},
      {"key case", "{\"Report_Home\": false}", {}, {}, {}},
      {"unknown keys kept aside", "{\"zz\": [1, {}], \"report_home\": false}", {}, false, {}},
      {"white space around", " \r\n\t{\"auto_update\": false}\n\n", {}, {}, false},
      {"byte-order mark", "\xEF\xBB\xBF{\"auto_update\": false}", {}, {}, false},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"report_home\": false}", {}, false, {}},
      {"byte-order mark only", "\xEF\xBB\xBF", {}, {}, {}},
      {"mark after blank", " \xEF\xBB\xBF{\"report_home\": false}", {}, {}, {}},
      {"not utf-8", "{\"report_home\": false, \"x\": \"\xff\"}", {}, {}, {}},
      {"truncated", "{\"report_home\": fal", {}, {}, {}},
      {"trailing text", "{\"report_home\": false} x", {}, {}, {}},
      {"two documents", "{\"report_home\": false}{}", {}, {}, {}},
      {"comment", "// c\n{\"report_home\": false}", {}, {}, {}},
      {"duplicate key, last wins", "{\"report_home\": true, \"report_home\": false}", {}, false, {}},
      {"deep nesting", std::string(100000, '['), {}, {}, {}},
      {"larger than the cap",
       "{\"report_home\": false, \"pad\": \"" + std::string(kMaxSettingsBytes, 'a') + "\"}", {}, {}, {}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Without this the "no file" case could find a file left over; the error code form does not
    // throw when there is nothing to remove.
    std::filesystem::remove(settings_path(), ec);
    if (c.content) put(*c.content);
    // Both fallbacks are needed to tell a stored value from a default. For "arm only" the arm
    // reader gives true both times, while the report reader gives false and then true, following
    // the fallback.
    for (bool fallback : {false, true}) {
      EXPECT_EQ(behavioural_arm_enabled(fallback), c.arm.value_or(fallback)) << c.name;
      EXPECT_EQ(report_home_enabled(fallback), c.report.value_or(fallback)) << c.name;
      EXPECT_EQ(auto_update_enabled(fallback), c.update.value_or(fallback)) << c.name;
    }
  }
}

TEST_F(Settings, FolderInPlaceOfTheFileReadsAsDefaults) {
  // A folder cannot be read as a file, and since no writer has run there is no lock file for the
  // second look either.
  std::filesystem::create_directories(settings_path());
  EXPECT_FALSE(read_settings());
  EXPECT_TRUE(report_home_enabled(true));
  EXPECT_FALSE(report_home_enabled(false));
}

TEST_F(Settings, ReadSettingsGivesAnyJsonValue) {
  put("[1, \"a\"]");
  auto doc = read_settings();
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, nlohmann::json::parse("[1, \"a\"]"));
  put("null");
  // A null document is a filled optional holding JSON null, which is not the same as the empty
  // optional given for a missing or broken file.
  ASSERT_TRUE(read_settings());
  EXPECT_TRUE(read_settings()->is_null());
}

TEST(SettingsText, EmptyObjectAndSortedMembers) {
  EXPECT_EQ(settings_text(nlohmann::json::object()), "{}");
  nlohmann::json d = nlohmann::json::object();
  // Inserted in reverse alphabetical order, so the expected text shows that the output is sorted.
  d["report_home"] = false;
  d["auto_update"] = true;
  EXPECT_EQ(settings_text(d), "{\n  \"auto_update\": true,\n  \"report_home\": false\n}");
}

// Each case: the file before (none = no file), the key and value written, the bytes after.
TEST_F(Settings, WriteSettingChangesOneKeyAndKeepsTheRest) {
  // Covers a fresh start from nothing, a replaced document that held no members, and an object
  // whose other members must survive with their values. The bytes are compared exactly, so
  // indentation and key order count as well.
  struct Case {
    const char* name;
    std::optional<std::string> before;
    const char* key;
    bool value;
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, "behavioural_arm", true, "{\n  \"behavioural_arm\": true\n}"},
      {"empty file", "", "report_home", false, "{\n  \"report_home\": false\n}"},
      {"invalid", "{\"report_home\": tr", "report_home", true, "{\n  \"report_home\": true\n}"},
      {"null", "null", "behavioural_arm", false, "{\n  \"behavioural_arm\": false\n}"},
      {"list", "[1, 2]", "behavioural_arm", true, "{\n  \"behavioural_arm\": true\n}"},
      {"string", "\"on\"", "report_home", true, "{\n  \"report_home\": true\n}"},
      {"number", "7", "report_home", true, "{\n  \"report_home\": true\n}"},
      {"boolean", "false", "report_home", true, "{\n  \"report_home\": true\n}"},
      {"keeps others, sorted", "{\"zeta\": \"\xc3\xa9\", \"report_home\": true, \"alpha\": [1, {}], \"auto_update\": false}",
       "report_home", false,
       "{\n  \"alpha\": [\n    1,\n    {}\n  ],\n  \"auto_update\": false,\n  \"report_home\": false,\n"
       "  \"zeta\": \"\xc3\xa9\"\n}"},
      {"replaces a value of another type", "{\"behavioural_arm\": \"yes\"}", "behavioural_arm", false,
       "{\n  \"behavioural_arm\": false\n}"},
      {"adds beside", "{\"report_home\": true}", "behavioural_arm", true,
       "{\n  \"behavioural_arm\": true,\n  \"report_home\": true\n}"},
      {"drops the byte-order mark", "\xEF\xBB\xBF{\"auto_update\": false}", "report_home", true,
       "{\n  \"auto_update\": false,\n  \"report_home\": true\n}"},
      {"same value", "{\"report_home\":true}", "report_home", true, "{\n  \"report_home\": true\n}"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes just the settings file. Lock and ".bad" files from earlier cases stay, and a write
    // has to cope with them.
    std::filesystem::remove(settings_path(), ec);
    if (c.before) put(*c.before);
    auto e = write_setting(c.key, c.value);
    ASSERT_FALSE(e) << c.name << ": " << *e;
    EXPECT_EQ(file(), c.after) << c.name;
  }
}

TEST_F(Settings, WriteCreatesTheMissingFolders) {
  // Neither "a" nor "b" exists yet, so the write has to create several levels of folders.
  set_program_data(vl::path_text(dir_.path() / "a" / "b"));
  ASSERT_FALSE(set_report_home(false));
  EXPECT_EQ(slurp(dir_.path() / "a" / "b" / "Vellacort" / "settings.json"),
            "{\n  \"report_home\": false\n}");
  // The second write goes to the same file and must keep the key from the first, which the last
  // check confirms by reading with the opposite fallback.
  ASSERT_FALSE(set_behavioural_arm(true));
  EXPECT_TRUE(behavioural_arm_enabled(false));
  EXPECT_FALSE(report_home_enabled(true));
}

// Each case: a file a write cannot keep the members of. It is renamed to "settings.json.bad"
// (replacing an older one), and the new file holds the one key.
TEST_F(Settings, AnUnusableFileIsSetAside) {
  // The oversized case has kMaxSettingsBytes of padding alone, so the text around it takes the
  // file past the cap.
  struct Case {
    const char* name;
    std::string before;
  } cases[] = {
      {"cut short", "{\n  \"auto_update\": false,\n  \"report_home\": tr"},
      {"empty", ""},
      {"not utf-8", "{\"auto_update\": false, \"x\": \"\xff\"}"},
      {"two documents", "{\"auto_update\": false}{}"},
      {"list", "[1, 2]"},
      {"string", "\"on\""},
      {"larger than the cap",
       "{\"auto_update\": false, \"pad\": \"" + std::string(kMaxSettingsBytes, 'a') + "\"}"},
  };
  // Present before the first case, so that case already has to replace an older file; each later
  // one replaces what the case before it set aside.
  dir_.write("Vellacort/settings.json.bad", "an older one");
  for (const auto& c : cases) {
    put(c.before);
    auto e = write_setting("behavioural_arm", true);
    ASSERT_FALSE(e) << c.name << ": " << *e;
    EXPECT_EQ(file(), "{\n  \"behavioural_arm\": true\n}") << c.name;
    // The old content must arrive byte for byte, including the invalid UTF-8 and the file that was
    // too large to be read.
    EXPECT_EQ(slurp(settings_bad_path()), c.before) << c.name;
  }
}

TEST_F(Settings, AUsableFileIsNotSetAside) {
  // All of these parse to an object or null. The loop never removes a ".bad" file, so one made by
  // mistake would go on failing the later rounds too.
  for (const char* before : {"null", "{}", "{\"x\": 1}", "\xEF\xBB\xBF{}"}) {
    put(before);
    ASSERT_FALSE(write_setting("report_home", false)) << before;
    EXPECT_FALSE(std::filesystem::exists(settings_bad_path())) << before;
  }
}

TEST_F(Settings, WriteUsesATemporaryFileAndALockFileBeside) {
  EXPECT_EQ(settings_temp_path(), dir_.path() / "Vellacort" / "settings.json.tmp");
  EXPECT_EQ(settings_lock_path(), dir_.path() / "Vellacort" / "settings.json.lock");
  EXPECT_EQ(settings_bad_path(), dir_.path() / "Vellacort" / "settings.json.bad");
  // A temporary file left half-written by a writer that died is not read, and is replaced.
  put("{\"report_home\": false}");
  // Cut off in the middle of a key: if a reader took this file for the real one, the fallback of
  // true would show up in the next check.
  dir_.write("Vellacort/settings.json.tmp", "{\"report_h");
  EXPECT_FALSE(report_home_enabled(true));
  ASSERT_FALSE(set_behavioural_arm(true));
  EXPECT_EQ(file(), "{\n  \"behavioural_arm\": true,\n  \"report_home\": false\n}");
  // The rename uses up the temporary file, whereas the lock file stays in place after the lock is
  // released.
  EXPECT_FALSE(std::filesystem::exists(settings_temp_path()));
  EXPECT_TRUE(std::filesystem::exists(settings_lock_path()));
}

// Readers open the file sharing everything (on Windows: read, write and delete), so one that
// holds it open does not stop a writer; it goes on reading the file it opened.
TEST_F(Settings, AReaderHoldingTheFileOpenDoesNotStopAWrite) {
  put("{\"report_home\": false}");
  // Opened before the write and kept open across both commands, so each replacement happens under
  // a live reader.
  vl::testing::HeldFile reader(settings_path());
  ASSERT_TRUE(reader.is_open());
  OutFile out(dir_ / "out.txt"), err(dir_ / "err.txt");
  EXPECT_EQ(cmd_set_arm(true, out.get(), err.get()), 0);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(file(), "{\n  \"behavioural_arm\": true,\n  \"report_home\": false\n}");
  // The handle still belongs to the replaced file, so it gives the old bytes although the path now
  // leads to the new ones.
  EXPECT_EQ(reader.read_all(), "{\"report_home\": false}");
  // And again while it still holds the first file.
  EXPECT_EQ(cmd_set_report_home(true, out.get(), err.get()), 0);
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(report_home_enabled(false));
}

// A reader that comes in while a writer rewrites another key always finds the file whole: it
// never falls back to its default.
TEST_F(Settings, AReaderNeverSeesAPartialFile) {
  // The arm key is false and is read with a fallback of true, so a true result can only mean that
  // a read failed to get the document.
  put("{\"behavioural_arm\": false, \"report_home\": true}");
  std::atomic<bool> done{false};
  // A plain int is enough: the writer thread changes it, and this thread looks at it after the
  // join.
  int write_failures = 0;
  std::thread writer([&] {
    // Writes true for even i and false for odd, so the last round, 299, leaves report_home false,
    // as the final check expects.
    for (int i = 0; i < 300; ++i) write_failures += set_report_home(i % 2 == 0).has_value();
    done = true;
  });
  std::size_t reads = 0, defaults = 0;
  // The test comes after the body, so at least one read happens even if the writer finishes first.
  do {
    ++reads;
    if (behavioural_arm_enabled(true)) ++defaults;
  } while (!done);
  writer.join();
  EXPECT_EQ(write_failures, 0);
  EXPECT_EQ(defaults, 0u) << "of " << reads << " reads";
  EXPECT_EQ(file(), "{\n  \"behavioural_arm\": false,\n  \"report_home\": false\n}");
}

// Writers in several threads (each takes the lock as a separate process would) lose no key.
TEST_F(Settings, WritersTogetherLoseNoKey) {
  // Each thread writes its own 40 keys, giving 160 in the end. Without the lock two writers could
  // read the same document, and the later rename would drop the other's key.
  constexpr int kThreads = 4, kKeys = 40;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t, &failures] {
      for (int k = 0; k < kKeys; ++k)
        if (write_setting("w" + std::to_string(t) + "_" + std::to_string(k), k % 2 == 0)) ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  auto doc = read_settings();
  ASSERT_TRUE(doc && doc->is_object());
  EXPECT_EQ(doc->size(), std::size_t(kThreads * kKeys));
  // The fallback is the opposite of the value written, so a lost key fails here and cannot pass by
  // chance.
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kKeys; ++k)
      EXPECT_EQ(bool_setting(doc, "w" + std::to_string(t) + "_" + std::to_string(k), k % 2 != 0),
                k % 2 == 0)
          << t << " " << k;
}

TEST_F(Settings, AFileThatCannotBeReadIsLeftAlone) {
  // The folder counts as existing but cannot be read as a file, which leads update_setting to
  // return the read error. The entry "x" inside shows afterwards that the folder was neither moved
  // nor emptied.
  std::filesystem::create_directories(settings_path() / "x");
  auto e = write_setting("report_home", true);
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("(os error "), std::string::npos) << *e;
  EXPECT_TRUE(std::filesystem::is_directory(settings_path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(settings_bad_path()));
}

TEST_F(Settings, WriteFailureIsTheSystemsError) {
  // A plain file takes the folder's name, so the write fails at creating the folder, before any
  // lock is taken.
  dir_.write("Vellacort", "a file where the folder belongs");
  auto e = write_setting("report_home", true);
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("(os error "), std::string::npos) << *e;
}

TEST_F(Settings, EnsureWritesOnlyWhenTheFileIsMissing) {
  ASSERT_FALSE(ensure_settings_file(false));
  EXPECT_EQ(file(), "{\n  \"report_home\": false\n}");
  // An existing file is left alone, whatever it holds.
  put("not json");
  // The content is not valid JSON, and a write_setting call would have set it aside; here its
  // existence alone is enough to leave it as it is.
  ASSERT_FALSE(ensure_settings_file(true));
  EXPECT_EQ(file(), "not json");
  std::filesystem::remove(settings_path());
  ASSERT_FALSE(ensure_settings_file(true));
  EXPECT_EQ(file(), "{\n  \"report_home\": true\n}");
}

TEST_F(Settings, EnsureReportsAWriteFailure) {
  // The settings file cannot exist below a plain file, so the first check finds it missing and the
  // failure comes from creating the folder.
  dir_.write("Vellacort", "x");
  EXPECT_TRUE(ensure_settings_file(true));
}

TEST_F(Settings, StartAppliesTheSwitchAndAnnouncesArmed) {
  // A boolean in the file wins over the fallback in either direction; a missing key or broken file
  // leaves the decision to the fallback.
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool fallback;
    bool armed;
  } cases[] = {
      {"--arm, no key", std::nullopt, true, true},
      {"no --arm, no key", std::nullopt, false, false},
      {"key false overrides --arm", "{\"behavioural_arm\": false}", true, false},
      {"key true without --arm", "{\"behavioural_arm\": true}", false, true},
      {"invalid file", "{", true, true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    std::filesystem::remove(settings_path(), ec);
    if (c.content) put(*c.content);
    auto target = std::make_shared<FakeTarget>();
    // Starts from the opposite of the expected state, so the check passes only if
    // start_arm_watcher really stored the value.
    target->flag = !c.armed;
    OutFile out(dir_ / "out.txt");
    // With a period of an hour no pass of the loop takes place, so what is printed comes from the
    // start alone.
    auto watcher = start_arm_watcher(c.fallback, target, std::chrono::hours(1), out.get(), stderr);
    EXPECT_TRUE(watcher->running()) << c.name;
    EXPECT_EQ(target->armed(), c.armed) << c.name;
    watcher.reset();  // ends without waiting for the period
    EXPECT_EQ(out.text(),
              c.armed ? "behavioural response: ARMED -- a detection kills the tree, restores files, "
                        "and blocks respawn\n"
                      : "")
        << c.name;
  }
}

TEST_F(Settings, ApplyArmSettingPrintsOnlyChanges) {
  FakeTarget target;
  OutFile out(dir_ / "out.txt");
  // No file exists and the fallback equals the flag, so there is no change and nothing to print.
  EXPECT_FALSE(apply_arm_setting(target, false, out.get()));
  EXPECT_EQ(out.text(), "");
  ASSERT_FALSE(set_behavioural_arm(true));
  EXPECT_TRUE(apply_arm_setting(target, false, out.get()));
  EXPECT_TRUE(target.armed());
  EXPECT_FALSE(apply_arm_setting(target, false, out.get()));
  // An empty file (another program's doing) reads as the default.
  put("");
  // The flag is true and the fallback false, so falling back to the default counts as a change and
  // prints the second line.
  EXPECT_TRUE(apply_arm_setting(target, false, out.get()));
  EXPECT_FALSE(target.armed());
  EXPECT_TRUE(armed_then_disarmed(out.text())) << out.text();
}

TEST_F(Settings, WatcherAppliesAChangeWhileRunning) {
  auto target = std::make_shared<FakeTarget>();
  OutFile out(dir_ / "out.txt");
  auto watcher = start_arm_watcher(false, target, std::chrono::milliseconds(20), out.get(), stderr);
  ASSERT_TRUE(watcher->running());
  EXPECT_FALSE(target->armed());
  // The commands print to a file of their own, because the watcher's log is matched as a whole and
  // must hold nothing else.
  OutFile commands(dir_ / "commands.txt");
  ASSERT_EQ(cmd_set_arm(true, commands.get(), stderr), 0);
  // Waits for the first change to be applied before writing the second; otherwise both could fall
  // between two passes and the watcher would see no change.
  EXPECT_TRUE(eventually([&] { return target->armed(); }));
  ASSERT_EQ(cmd_set_arm(false, commands.get(), stderr), 0);
  EXPECT_TRUE(eventually([&] { return !target->armed(); }));
  // The flag is stored before its line is printed, so seeing the flag change does not prove that
  // the line is written. Joining the thread does, and the log is read after that.
  watcher->stop();
  EXPECT_FALSE(watcher->running());
  // A pass never catches the file half-written, so the two changes are announced once each.
  EXPECT_TRUE(armed_then_disarmed(out.text())) << out.text();
  EXPECT_EQ(commands.text(), "ransomware response ON -- a confirmed detection is stopped, its files "
                             "restored, and its relaunch blocked\n"
                             "ransomware response OFF -- detections are recorded but nothing is "
                             "stopped automatically\n");
}

TEST_F(Settings, WatcherHoldsItsOwnReferenceToTheTarget) {
  std::weak_ptr<FakeTarget> weak;
  std::unique_ptr<ArmWatcher> watcher;
  {
    auto target = std::make_shared<FakeTarget>();
    weak = target;
    // Closed at the end of this block while the watcher keeps the pointer. The hour-long period
    // means no pass prints to it before the watcher is reset.
    OutFile out(dir_ / "out.txt");
    watcher = start_arm_watcher(false, target, std::chrono::hours(1), out.get(), stderr);
  }
  // The local shared_ptr is gone, so the watcher's reference is what keeps the target alive; the
  // reset below joins the thread and lets it go.
  EXPECT_FALSE(weak.expired());
  watcher.reset();
  EXPECT_TRUE(weak.expired());
}
