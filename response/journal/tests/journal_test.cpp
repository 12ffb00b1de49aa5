// The pre-write journal: copies, manifest bytes, skips, quotas and numbering across restarts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/case_fold.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/sha256.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/files/testing/faulty_file_ops.h"
#include "response/journal/journal.h"
#include "response/restore/records.h"

using namespace vl::response;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_back(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

struct Fixture {
  vl::testing::TempDir dir{"vl-journal"};
  std::FILE* out = vl::testing::temp_file();
  vl::response::testing::FaultyFileOps ops;
  fs::path root = dir / "journal";
  std::map<std::uint32_t, std::uint64_t> starts;  // start times of the made-up processes (else 1)
  std::unique_ptr<JournalState> state = make();
  ~Fixture() { std::fclose(out); }
  std::unique_ptr<JournalState> make() {
    JournalConfig c;
    c.root = root;
    c.out = out;
    c.fs = &ops;
    c.start_time_of = [this](std::uint32_t pid) -> std::optional<std::uint64_t> {
      auto it = starts.find(pid);
      return it == starts.end() ? 1 : it->second;
    };
    return std::make_unique<JournalState>(c);
  }
  JournalOutcome journal(std::uint32_t pid, const fs::path& file, const std::string& nt, std::uint64_t size = 10) {
    return journal_original(*state, pid, file, nt, 77, 5, size);
  }
  std::string printed() { return read_back(out); }
};

}  // namespace

TEST(Journal, FirstCopyAndExactManifestBytes) {
  Fixture f;
  fs::path doc = f.dir.write("doc.txt", "hello original");
  EXPECT_EQ(f.journal(812, doc, "\\Device\\HarddiskVolume3\\Users\\Ann\\doc.txt", 999), JournalOutcome::Journaled);
  EXPECT_EQ(slurp(f.root / "812" / "000001.orig"), "hello original");
  std::string sha = vl::hex_lower(vl::sha256(std::string_view("hello original")));
  // The original's owner, group and mode follow where the system keeps them (not on Windows).
  const std::string manifest = slurp(f.root / "812" / "manifest.jsonl");
  const std::string head =
      "{\"seq\":1,\"orig\":\"\\\\Device\\\\HarddiskVolume3\\\\Users\\\\Ann\\\\doc.txt\",\"file_id\":77,"
      "\"volume\":5,\"size\":14,\"sha256\":\"" + sha + "\"";
  ASSERT_EQ(manifest.substr(0, head.size()), head);
  const std::string tail = manifest.substr(head.size());
  if (tail != "}\n") {
    auto line = vl::parse_json(manifest);
    ASSERT_TRUE(line);
    EXPECT_EQ(tail, fmt::format(",\"uid\":{},\"gid\":{},\"mode\":{}}}\n", (*line)["uid"].get<std::uint64_t>(),
                                (*line)["gid"].get<std::uint64_t>(), (*line)["mode"].get<std::uint64_t>()));
  }
  EXPECT_EQ(f.printed(), "");
}

// A copy whose write went through before it was taken: the same line again, marked last.
TEST(Journal, AnUnheldCopyGetsAMarkedLineAfterItsFirst) {
  Fixture f;
  fs::path doc = f.dir.write("doc.txt", "changed");
  JournalCopy copy;
  ASSERT_EQ(journal_original(*f.state, 812, doc, "/docs/doc.txt", 77, 5, 7, &copy), JournalOutcome::Journaled);
  EXPECT_EQ(copy.pid, 812u);
  EXPECT_EQ(copy.line.seq, 1u);
  EXPECT_TRUE(journal_mark_unheld(*f.state, copy));
  std::string sha = vl::hex_lower(vl::sha256(std::string_view("changed")));
  const std::string manifest = slurp(f.root / "812" / "manifest.jsonl");
  const std::size_t nl = manifest.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string first = manifest.substr(0, nl);  // "uid", "gid", "mode" end it where the system has them
  EXPECT_TRUE(first.starts_with("{\"seq\":1,\"orig\":\"/docs/doc.txt\",\"file_id\":77,\"volume\":5,\"size\":7,\"sha256\":\"" +
                                sha + "\""))
      << first;
  EXPECT_EQ(manifest.substr(nl + 1), first.substr(0, first.size() - 1) + ",\"unheld\":true}\n");
  // The mark is the last key, after the owner's.
  ManifestLine line{3, "/d/x", 1, 2, 4, sha, FileOwnership{1000, 100, 0640}};
  line.unheld = true;
  EXPECT_EQ(format_manifest_line(line), "{\"seq\":3,\"orig\":\"/d/x\",\"file_id\":1,\"volume\":2,\"size\":4,\"sha256\":\"" + sha +
                                            "\",\"uid\":1000,\"gid\":100,\"mode\":416,\"unheld\":true}\n");
  EXPECT_EQ(f.printed(),
            "journal: pid 812 copy 1 was taken after the driver had let the write through (the reply came too "
            "late) -- marked unheld, restore will not put it back\n");
}

// A path is journaled once per process; names that differ only in case are one file where the
// file system folds case (Windows) and two files where it does not (Linux).
TEST(Journal, RepeatedPathIsSkippedAndCaseTwinsAreAsTheFileSystemSeesThem) {
  Fixture f;
  fs::path upper = f.dir.write("DOC.txt", "upper");
  fs::path lower = f.dir.write("doc.TXT", "lower");
  EXPECT_EQ(f.journal(1, upper, "\\Device\\V\\Ünï\\DOC.txt"), JournalOutcome::Journaled);
  EXPECT_EQ(f.journal(1, upper, "\\Device\\V\\Ünï\\DOC.txt"), JournalOutcome::Skip);
  const JournalOutcome twin = f.journal(1, lower, "\\device\\v\\üNÏ\\doc.TXT");
  // Another pid has its own bookkeeping.
  EXPECT_EQ(f.journal(2, upper, "\\Device\\V\\Ünï\\DOC.txt"), JournalOutcome::Journaled);
  std::string manifest = slurp(f.root / "1" / "manifest.jsonl");
  if (vl::file_names_fold_case()) {
    EXPECT_EQ(twin, JournalOutcome::Skip);
    EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(f.root / "1" / "000002.orig"));
  } else {
    EXPECT_EQ(twin, JournalOutcome::Journaled);
    EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 2);
    EXPECT_EQ(slurp(f.root / "1" / "000002.orig"), "lower");
  }
}

TEST(Journal, SizeFieldBoundary) {
  Fixture f;
  fs::path doc = f.dir.write("doc.txt", "small");
  EXPECT_EQ(f.journal(1, doc, "\\a", 268435456), JournalOutcome::Journaled);
  EXPECT_EQ(f.journal(1, doc, "\\b", 268435457), JournalOutcome::Skip);
  // Folder, owner, the folder's name synced, copy, manifest and its name synced for the first;
  // nothing for the second.
  EXPECT_EQ(f.ops.changes(), 6);
}

TEST(Journal, QuotasAtTheirBoundaries) {
  struct Case {
    std::uint64_t files, bytes;
    JournalOutcome want;
  } cases[] = {
      {9999, 0, JournalOutcome::Journaled},
      {10000, 0, JournalOutcome::Skip},
      {0, 2147483647, JournalOutcome::Journaled},
      {0, 2147483648, JournalOutcome::Skip},
  };
  for (const auto& c : cases) {
    Fixture f;
    fs::path doc = f.dir.write("doc.txt", "abc");
    PidJournal seeded;
    seeded.files = c.files;
    seeded.bytes = c.bytes;
    seeded.seq = 41;
    f.state->seed(9, seeded);
    EXPECT_EQ(f.journal(9, doc, "\\x"), c.want) << c.files << " " << c.bytes;
    // Past the line every further copy is refused, and the quota line comes once.
    EXPECT_EQ(f.journal(9, doc, "\\y"), JournalOutcome::Skip);
    EXPECT_EQ(f.journal(9, doc, "\\z"), JournalOutcome::Skip);
    auto pj = *f.state->pid_journal(9);
    bool made = c.want == JournalOutcome::Journaled;
    EXPECT_EQ(fs::exists(f.root / "9" / "000042.orig"), made);
    EXPECT_EQ(pj.bytes, c.bytes + (made ? 3 : 0));
    EXPECT_EQ(f.printed(), "journal: pid 9 hit quota (" + std::to_string(pj.files) + " files / " +
                               std::to_string(pj.bytes) +
                               " bytes) -- further originals NOT saved (rollback partial from here)\n");
  }
}

TEST(Journal, ARestartContinuesNumberingAndNeverOverwrites) {
  Fixture f;
  fs::path a = f.dir.write("a.txt", "original a");
  fs::path b = f.dir.write("b.txt", "original b");
  ASSERT_EQ(f.journal(5, a, "\\a"), JournalOutcome::Journaled);
  ASSERT_EQ(f.journal(5, b, "\\b"), JournalOutcome::Journaled);
  // The service starts again: new bookkeeping over the same folders; a is now encrypted.
  f.state = f.make();
  std::ofstream(a, std::ios::binary) << "ENCRYPTED";
  ASSERT_EQ(f.journal(5, a, "\\a"), JournalOutcome::Journaled);
  EXPECT_EQ(slurp(f.root / "5" / "000001.orig"), "original a");
  EXPECT_EQ(slurp(f.root / "5" / "000003.orig"), "ENCRYPTED");
  // A name taken by something else is stepped over, not overwritten.
  f.state = f.make();
  PidJournal seeded;
  seeded.seq = 0;
  f.state->seed(5, seeded);
  ASSERT_EQ(f.journal(5, b, "\\b"), JournalOutcome::Journaled);
  EXPECT_EQ(slurp(f.root / "5" / "000001.orig"), "original a");
  EXPECT_EQ(slurp(f.root / "5" / "000004.orig"), "original b");
  EXPECT_EQ(f.state->pid_journal(5)->seq, 4u);
}

// A process is its pid and its start time: a later process with the same pid gets fresh
// bookkeeping and a folder of its own, in the same run and after a restart, and the folder an
// earlier process left (with or without an owner file) is never taken for it.
TEST(Journal, AReusedPidStartsAfreshInItsOwnFolder) {
  Fixture f;
  fs::path a = f.dir.write("a.txt", "first version");
  f.starts[5] = 100;
  ASSERT_EQ(f.journal(5, a, "\\a"), JournalOutcome::Journaled);
  EXPECT_EQ(slurp(f.root / "5" / "process"), "100 " + journal_boot() + "\n");

  std::ofstream(a, std::ios::binary) << "newest version";
  f.starts[5] = 200;  // pid 5 now names another process
  ASSERT_EQ(f.journal(5, a, "\\A"), JournalOutcome::Journaled);
  EXPECT_EQ(slurp(f.root / "5-200" / "000001.orig"), "newest version");
  EXPECT_EQ(f.state->pid_journal(5)->files, 1u);
  EXPECT_EQ(f.state->pid_journal(5)->seq, 1u);
  EXPECT_EQ(find_journal_dir(f.ops, f.root, 5, 100), f.root / "5");
  EXPECT_EQ(find_journal_dir(f.ops, f.root, 5, 200), f.root / "5-200");
  EXPECT_EQ(find_journal_dir(f.ops, f.root, 5, 300), std::nullopt);

  // After a restart: a third process with pid 5, and one whose folder has no owner file.
  f.state = f.make();
  f.starts[5] = 300;
  ASSERT_EQ(f.journal(5, a, "\\a"), JournalOutcome::Journaled);
  EXPECT_EQ(slurp(f.root / "5-300" / "000001.orig"), "newest version");
  fs::create_directories(f.root / "8");
  std::ofstream(f.root / "8" / "000001.orig", std::ios::binary) << "month-old";
  std::ofstream(f.root / "8" / "manifest.jsonl", std::ios::binary) << "{}\n";
  ASSERT_EQ(f.journal(8, a, "\\a"), JournalOutcome::Journaled);
  EXPECT_EQ(slurp(f.root / "8-1" / "000001.orig"), "newest version");
  EXPECT_EQ(find_journal_dir(f.ops, f.root, 8, 1), f.root / "8-1");
  EXPECT_EQ(slurp(f.root / "8" / "manifest.jsonl"), "{}\n");
  EXPECT_EQ(slurp(f.root / "5" / "000001.orig"), "first version");
  EXPECT_FALSE(fs::exists(f.root / "5" / "000002.orig"));

  // The process of start 200, met again after the restart, continues in its own folder.
  f.starts[5] = 200;
  ASSERT_EQ(f.journal(5, a, "\\b"), JournalOutcome::Journaled);
  EXPECT_EQ(slurp(f.root / "5-200" / "000002.orig"), "newest version");
  EXPECT_EQ(f.printed(), "");
}

TEST(Journal, FailuresLeaveAGapAndThePathCanBeJournaledAgain) {
  auto copies = [](const fs::path& p) { return p.extension() == ".orig"; };
  struct Case {
    vl::response::testing::FsStep step;
    std::function<bool(const fs::path&)> when;
    std::string line_start;
  } cases[] = {
      {vl::response::testing::FsStep::CreateDirs, nullptr, "journal: cannot create "},
      {vl::response::testing::FsStep::Read, nullptr, "journal: cannot read original \\doc ("},
      {vl::response::testing::FsStep::WriteNew, copies, "journal: cannot write "},
      // The new folder's name cannot be put on the disk.
      {vl::response::testing::FsStep::SyncDirs, nullptr, "journal: cannot create "},
  };
  for (const auto& c : cases) {
    Fixture f;
    fs::path doc = f.dir.write("doc.txt", "abc");
    f.ops.fail(c.step, FsErrorKind::Other, c.when);
    EXPECT_EQ(f.journal(3, doc, "\\doc"), JournalOutcome::Fail);
    EXPECT_EQ(f.printed().rfind(c.line_start, 0), 0u) << f.printed();
    auto pj = *f.state->pid_journal(3);
    EXPECT_EQ(pj.files, 0u);
    EXPECT_EQ(pj.seq, 1u);
    f.ops.clear();
    EXPECT_EQ(f.journal(3, doc, "\\doc"), JournalOutcome::Journaled);
    EXPECT_TRUE(fs::exists(f.root / "3" / "000002.orig"));
    EXPECT_FALSE(fs::exists(f.root / "3" / "000001.orig"));
  }
}

// A copy is journaled only once its line is whole in the manifest and on the disk. When the line
// cannot be written whole (nothing written, a torn line on a full disk, a failed flush), the copy
// fails: the line says so, the copy is removed, the manifest keeps no part of the line, and a
// later notification copies the file again.
TEST(Journal, ALineThatCannotBeWrittenWholeFailsTheCopy) {
  using vl::response::testing::FsStep;
  auto manifest = [](const fs::path& p) { return p.filename() == "manifest.jsonl"; };
  struct Case {
    const char* name;
    FsStep step;
    bool torn;
  } cases[] = {
      {"append refused", FsStep::Append, false},
      {"append torn", FsStep::Append, true},
      {"flush failed", FsStep::Flush, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::path doc = f.dir.write("doc.txt", "abc");
    fs::path other = f.dir.write("other.txt", "other");
    ASSERT_EQ(f.journal(3, other, "\\other"), JournalOutcome::Journaled);
    const std::string before = slurp(f.root / "3" / "manifest.jsonl");
    f.ops.torn_appends(c.torn);
    f.ops.fail(c.step, FsErrorKind::Other, manifest);
    EXPECT_EQ(f.journal(3, doc, "\\doc"), JournalOutcome::Fail);
    EXPECT_EQ(f.printed(), "journal: cannot append manifest (injected failure)\n");
    EXPECT_FALSE(fs::exists(f.root / "3" / "000002.orig"));
    EXPECT_EQ(slurp(f.root / "3" / "manifest.jsonl"), before);
    EXPECT_EQ(f.state->pid_journal(3)->files, 1u);
    EXPECT_EQ(f.state->pid_journal(3)->bytes, 5u);

    f.ops.clear();
    EXPECT_EQ(f.journal(3, doc, "\\doc"), JournalOutcome::Journaled);
    const std::string after = slurp(f.root / "3" / "manifest.jsonl");
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after.substr(before.size(), 10), "{\"seq\":3,\"");
    EXPECT_EQ(after.back(), '\n');
    EXPECT_EQ(slurp(f.root / "3" / "000003.orig"), "abc");
  }
}

// The first line of a new manifest is journaled only once the manifest's name is on the disk too.
TEST(Journal, ANewManifestWhoseNameCannotBeSyncedFailsItsLine) {
  using vl::response::testing::FsStep;
  Fixture f;
  fs::path doc = f.dir.write("doc.txt", "abc");
  f.ops.fail(FsStep::SyncDirs, FsErrorKind::Other, [&](const fs::path& p) { return p == f.root / "3"; });
  EXPECT_EQ(f.journal(3, doc, "\\doc"), JournalOutcome::Fail);
  EXPECT_EQ(f.printed(), "journal: cannot append manifest (injected failure)\n");
  EXPECT_FALSE(fs::exists(f.root / "3" / "000001.orig"));
  EXPECT_EQ(slurp(f.root / "3" / "manifest.jsonl"), "");
  f.ops.clear();
  EXPECT_EQ(f.journal(3, doc, "\\doc"), JournalOutcome::Journaled);
  EXPECT_EQ(slurp(f.root / "3" / "manifest.jsonl").rfind("{\"seq\":2,", 0), 0u);
}

// A line whose flush fails after another worker's line followed it cannot be taken back: it
// stays with its copy (which it names), and the notification still fails.
TEST(Journal, AFailedFlushBehindALaterLineKeepsTheLineAndItsCopy) {
  using vl::response::testing::FsStep;
  Fixture f;
  fs::path doc = f.dir.write("doc.txt", "abc");
  const std::string later = "{\"seq\":99,\"orig\":\"\\\\later\",\"sha256\":\"00\"}\n";
  f.ops.before_each([&](FsStep step, const fs::path& p) {
    if (step == FsStep::Flush && p.filename() == "manifest.jsonl")
      std::ofstream(p, std::ios::binary | std::ios::app) << later;
  });
  f.ops.fail(FsStep::Flush, FsErrorKind::Other, [](const fs::path& p) { return p.filename() == "manifest.jsonl"; });
  EXPECT_EQ(f.journal(3, doc, "\\doc"), JournalOutcome::Fail);
  EXPECT_EQ(f.printed(), "journal: cannot append manifest (injected failure)\n");
  EXPECT_EQ(slurp(f.root / "3" / "000001.orig"), "abc");
  const std::string text = slurp(f.root / "3" / "manifest.jsonl");
  EXPECT_EQ(text.rfind("{\"seq\":1,", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - later.size()), later);
  EXPECT_EQ(f.state->pid_journal(3)->files, 0u);  // the path is forgotten: a later open copies it again
}

// A manifest left with a last line that lacks its line feed (a crash or a full disk in an earlier
// run) is mended before the next line: a torn line is cut off, a whole one gets its line feed.
TEST(Journal, ATornLastLineIsMendedBeforeTheNextLine) {
  const std::string whole = "{\"seq\":1,\"orig\":\"\\\\a\",\"sha256\":\"00\"}";
  struct Case {
    const char* name;
    std::string left, kept;
  } cases[] = {
      {"torn", whole + "\n{\"seq\":2,\"orig\":\"\\\\b\",\"sha2", whole + "\n"},
      {"torn alone", "{\"seq\":2,\"or", ""},
      {"whole without its line feed", whole, whole + "\n"},
      {"whole", whole + "\n", whole + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::path doc = f.dir.write("doc.txt", "abc");
    ASSERT_EQ(f.journal(3, doc, "\\first"), JournalOutcome::Journaled);
    std::ofstream(f.root / "3" / "manifest.jsonl", std::ios::binary | std::ios::trunc) << c.left;
    f.state = f.make();  // the next run
    ASSERT_EQ(f.journal(3, doc, "\\doc"), JournalOutcome::Journaled);
    const std::string text = slurp(f.root / "3" / "manifest.jsonl");
    ASSERT_EQ(text.substr(0, c.kept.size()), c.kept);
    EXPECT_EQ(text.substr(c.kept.size(), 10), "{\"seq\":2,\"");
    EXPECT_EQ(std::count(text.begin() + std::ptrdiff_t(c.kept.size()), text.end(), '\n'), 1);
  }
}

// An owner file names the boot beside the start time: start times repeat from one boot to the
// next, so a folder of another boot with the same pid and start time is never taken over.
TEST(Journal, AFolderOfAnotherBootIsNotTakenOver) {
  Fixture f;
  fs::path a = f.dir.write("a.txt", "earlier boot");
  f.starts[5] = 100;
  auto in_boot = [&](const std::string& boot) {
    JournalConfig c;
    c.root = f.root;
    c.out = f.out;
    c.fs = &f.ops;
    c.boot = boot;
    c.start_time_of = [](std::uint32_t) -> std::optional<std::uint64_t> { return 100; };
    return std::make_unique<JournalState>(c);
  };
  f.state = in_boot("boot-a");
  ASSERT_EQ(f.journal(5, a, "\\a"), JournalOutcome::Journaled);
  EXPECT_EQ(slurp(f.root / "5" / "process"), "100 boot-a\n");
  std::ofstream(a, std::ios::binary) << "this boot";
  f.state = in_boot("boot-b");
  ASSERT_EQ(f.journal(5, a, "\\a"), JournalOutcome::Journaled);
  EXPECT_EQ(slurp(f.root / "5-100" / "process"), "100 boot-b\n");
  EXPECT_EQ(slurp(f.root / "5-100" / "000001.orig"), "this boot");
  f.state = in_boot("boot-c");
  ASSERT_EQ(f.journal(5, a, "\\a"), JournalOutcome::Journaled);
  EXPECT_TRUE(fs::exists(f.root / "5-100-boot-c" / "000001.orig"));
  EXPECT_EQ(slurp(f.root / "5" / "000001.orig"), "earlier boot");
  EXPECT_FALSE(fs::exists(f.root / "5" / "000002.orig"));
  EXPECT_EQ(find_journal_dir(f.ops, f.root, 5, 100, "boot-a"), f.root / "5");
  EXPECT_EQ(find_journal_dir(f.ops, f.root, 5, 100, "boot-b"), f.root / "5-100");
  EXPECT_EQ(find_journal_dir(f.ops, f.root, 5, 100, "boot-d"), std::nullopt);
  EXPECT_FALSE(journal_boot().empty());
}

// The owner keys follow "sha256" and read back into the restore's record; a line without them (or
// with one out of range) gives no owner, and keys a reader does not know are ignored.
TEST(Journal, ManifestOwnerKeysRoundTrip) {
  ManifestLine line{4, "\\Device\\V\\a.txt", 1, 2, 3, std::string(64, 'a'), FileOwnership{1000, 100, 0600}};
  const std::string text = format_manifest_line(line);
  EXPECT_EQ(text, "{\"seq\":4,\"orig\":\"\\\\Device\\\\V\\\\a.txt\",\"file_id\":1,\"volume\":2,\"size\":3,"
                  "\"sha256\":\"" + std::string(64, 'a') + "\",\"uid\":1000,\"gid\":100,\"mode\":384}\n");
  auto back = parse_manifest_entry(std::string_view(text).substr(0, text.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq, 4u);
  EXPECT_EQ(back->orig, line.orig);
  EXPECT_EQ(back->owner, line.owner);
  line.owner.reset();
  EXPECT_EQ(format_manifest_line(line).find("uid"), std::string::npos);

  const std::string start = "{\"seq\":1,\"orig\":\"\\\\a\",\"sha256\":\"00\"";
  struct Case {
    std::string keys;
    std::optional<FileOwnership> want;
  } cases[] = {
      {",\"uid\":0,\"gid\":0,\"mode\":4095,\"unheld\":true}", FileOwnership{0, 0, 07777}},
      {",\"uid\":4294967295,\"gid\":7,\"mode\":420}", FileOwnership{0xFFFFFFFFu, 7, 0644}},
      {"}", std::nullopt},
      {",\"uid\":1,\"gid\":2}", std::nullopt},
      {",\"uid\":1,\"gid\":2,\"mode\":4096}", std::nullopt},
      {",\"uid\":-1,\"gid\":2,\"mode\":420}", std::nullopt},
      {",\"uid\":4294967296,\"gid\":2,\"mode\":420}", std::nullopt},
      {",\"uid\":\"1\",\"gid\":2,\"mode\":420}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = parse_manifest_entry(start + c.keys);
    ASSERT_TRUE(e) << c.keys;
    EXPECT_EQ(e->owner, c.want) << c.keys;
  }
}

// A line appended to a torn one (as a journal that did not mend its manifest left it) is read as
// a line of its own; the torn part is a bad line.
TEST(Journal, ManifestLinesAfterATornOneAreReadWhole) {
  const std::string a = "{\"seq\":1,\"orig\":\"\\\\a\",\"sha256\":\"00\"}";
  const std::string b = "{\"seq\":3,\"orig\":\"\\\\b\",\"sha256\":\"00\"}";
  const std::string torn = "{\"seq\":2,\"orig\":\"\\\\t\",\"sha2";
  const std::string text = a + "\n" + torn + b + "\n" + b + "\n";
  RecordLines lines = split_manifest_lines(text);
  ASSERT_EQ(lines.lines.size(), 4u);
  EXPECT_EQ(lines.lines[0], a);
  EXPECT_EQ(lines.lines[1], torn);
  EXPECT_EQ(lines.lines[2], b);
  EXPECT_EQ(lines.lines[3], b);
  EXPECT_FALSE(parse_manifest_entry(lines.lines[1]));
  EXPECT_TRUE(parse_manifest_entry(lines.lines[2]));
  // A quote inside `orig` is escaped, so a whole line is never split.
  const std::string quoted = "{\"seq\":4,\"orig\":\"\\\\x{\\\"seq\\\":5\",\"sha256\":\"00\"}";
  ASSERT_TRUE(parse_manifest_entry(quoted));
  EXPECT_EQ(split_manifest_lines(quoted).lines.size(), 1u);
}

TEST(Journal, JsonEscape) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\x01\x1f\n\t", 4), "\"\\u0001\\u001f\\u000a\\u0009\""},
      {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out);
}

TEST(Journal, SeqNamesAndKeys) {
  EXPECT_EQ(seq_name(7, ".orig"), "000007.orig");
  EXPECT_EQ(seq_name(1000000, ".orig"), "1000000.orig");
  EXPECT_EQ(seq_of_name("000042.orig", ".orig"), 42u);
  EXPECT_FALSE(seq_of_name("0x2.orig", ".orig"));
  EXPECT_FALSE(seq_of_name(".orig", ".orig"));
  const std::string folded = "\\device\\àé\\āł\\σжё";
  EXPECT_EQ(path_key("\\Device\\ÀÉ\\ĀŁ\\ΣЖЁ"),
            vl::file_names_fold_case() ? folded : "\\Device\\ÀÉ\\ĀŁ\\ΣЖЁ");
  EXPECT_EQ(path_key(folded), folded);
}

TEST(Journal, ConcurrentNotificationsCopyEachPathOnce) {
  Fixture f;
  std::vector<fs::path> files;
  for (int i = 0; i < 16; ++i) files.push_back(f.dir.write("f" + std::to_string(i), std::string(100 + i, 'x')));
  std::atomic<int> journaled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 16; ++i)
        if (f.journal(7, files[i], "\\f" + std::to_string(i)) == JournalOutcome::Journaled) ++journaled;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(journaled.load(), 16);
  std::string manifest = slurp(f.root / "7" / "manifest.jsonl");
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 16);
  for (int s = 1; s <= 16; ++s) EXPECT_TRUE(fs::exists(f.root / "7" / seq_name(s, ".orig")));
}

// The system's copy: the copy holds the source's bytes and their hash, a taken name is left as
// it is, and a source that cannot be read or is too large leaves no copy.
TEST(Journal, SystemCopyPrimitive) {
  vl::testing::TempDir dir{"vl-journal-copy"};
  FileOps& fs = system_file_ops();
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{(1 << 20) + 3}}) {
    std::string content(n, '\0');
    for (std::size_t i = 0; i < n; ++i) content[i] = char(i * 131 + (i >> 9));
    const fs::path src = dir.write("src" + std::to_string(n), content);
    const fs::path dst = dir / ("copy" + std::to_string(n));
    for (const CopySync sync : {CopySync::None, CopySync::Durable, CopySync::WithNextAppend}) {
      fs::remove(dst);
      auto made = fs.copy_new(src, dst, 1 << 21, sync);
      ASSERT_TRUE(made) << made.error().error.text;
      EXPECT_EQ(made->size, n);
      EXPECT_EQ(made->sha256, vl::sha256(content));
      EXPECT_EQ(slurp(dst), content);
    }
    // The name is taken now: nothing changes.
    auto again = fs.copy_new(src, dst, 1 << 21, CopySync::Durable);
    ASSERT_FALSE(again);
    EXPECT_FALSE(again.error().reading);
    EXPECT_EQ(again.error().error.kind, FsErrorKind::Exists);
    EXPECT_EQ(slurp(dst), content);
  }
  // A read-only original is copied and flushed like any other.
  const fs::path ro = dir.write("read-only", "kept as it was");
  fs::permissions(ro, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto ro_copy = fs.copy_new(ro, dir / "read-only.copy", 100, CopySync::Durable);
  fs::permissions(ro, fs::perms::owner_all);
  ASSERT_TRUE(ro_copy) << ro_copy.error().error.text;
  EXPECT_EQ(slurp(dir / "read-only.copy"), "kept as it was");
  fs::permissions(dir / "read-only.copy", fs::perms::owner_all);
  const fs::path big = dir.write("big", std::string(5000, 'b'));
  auto too_big = fs.copy_new(big, dir / "big.copy", 4999, CopySync::Durable);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().reading);
  EXPECT_EQ(too_big.error().error.text, "file is larger than 4999 bytes");
  EXPECT_FALSE(fs::exists(dir / "big.copy"));
  auto missing = fs.copy_new(dir / "missing", dir / "missing.copy", 100, CopySync::Durable);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().reading);
  EXPECT_EQ(missing.error().error.kind, FsErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir / "missing.copy"));
}
