// What ransomware does to names, played on the real file system: the tree's file events go into
// its name log as the tracker notes them (with the identity its name holds when the event is
// handled), the files it opens to change go through the real journal, and the restore runs over
// both. Every case ends with each original back under its first name, or with a failure that is
// counted and says which file and why.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/files/file_ops.h"
#include "response/files/testing/faulty_file_ops.h"
#include "response/journal/journal.h"
#include "response/restore/restore.h"
#include "response/tracker/suspect_tracker.h"

using namespace vl::response;
using namespace vl::response::tracker;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kPid = 4242;

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

struct Scene {
  vl::testing::TempDir dir{"vl-name-shapes"};
  fs::path docs = dir / "docs";
  fs::path evidence = dir / "evidence";
  std::FILE* out = vl::testing::temp_file();
  JournalLimits limits;
  std::unique_ptr<JournalState> journal;
  TreeNameLog log;
  std::map<std::string, std::string> originals;  // the user's files before the tree: name -> content

  Scene() { fs::create_directories(docs); }
  ~Scene() { std::fclose(out); }
  fs::path at(const std::string& name) const { return docs / name; }
  std::string path(const std::string& name) const { return vl::path_text(at(name)); }
  std::optional<FileIdentity> id(const std::string& name) const {
    auto r = system_file_ops().identity(at(name));
    return r ? std::optional<FileIdentity>(*r) : std::nullopt;
  }
  JournalState& state() {
    if (!journal) {
      JournalConfig c;
      c.root = dir / "journal";
      c.limits = limits;
      c.durable = false;
      c.out = out;
      c.start_time_of = [](std::uint32_t) -> std::optional<std::uint64_t> { return 7; };
      journal = std::make_unique<JournalState>(c);
    }
    return *journal;
  }

  // The user's file, before the tree starts.
  void user(const std::string& name, const std::string& content) {
    put(at(name), content);
    originals[name] = content;
  }
  // The tree opens a file to change it (or, atomic-save style, to read it): its original is
  // journalled first, by its identity as the minifilter stand-in gives it.
  void open(const std::string& name) {
    struct stat st {};
    ASSERT_EQ(::stat(at(name).c_str(), &st), 0) << name;
    journal_original(state(), kPid, at(name), path(name), std::uint64_t(st.st_ino), std::uint64_t(st.st_dev),
                     std::uint64_t(st.st_size));
  }
  // The tree writes a file in place (the same file, truncated).
  void write(const std::string& name, const std::string& content) {
    open(name);
    put(at(name), content);
    log.note(FileEventKind::Write, path(name), nullptr);
  }
  // The tree creates a file new and writes it.
  void create(const std::string& name, const std::string& content) {
    put(at(name), "");
    log.note(FileEventKind::Create, path(name), nullptr, id(name));
    write(name, content);
  }
  // `seen`: the identity is read as the event is handled (false: the tree renamed the file again
  // before that, so there was none to read).
  void rename(const std::string& from, const std::string& to, bool seen = true) {
    fs::rename(at(from), at(to));
    const std::string before = path(from);
    log.note(FileEventKind::Rename, path(to), &before, seen ? id(to) : std::nullopt);
  }
  void unlink(const std::string& name) {
    fs::remove(at(name));
    log.note(FileEventKind::Delete, path(name), nullptr);
  }

  // Every summary the restore gave, as one.
  RestoreSummary restore(FileOps& fs = system_file_ops()) {
    std::vector<JournalSource> sources;
    if (journal)
      if (auto pj = journal->pid_journal(kPid); pj && !pj->dir.empty()) sources.push_back({pj->dir, evidence});
    RestoreSummary all;
    for (RestoreSummary& s : restore_from_journals(sources, false, fs, log.names)) all += std::move(s);
    return all;
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

}  // namespace

TEST(NameShapes, EveryOriginalBackOrACountedFailure) {
  const std::string E = "ciphertext ciphertext ciphertext";
  struct Case {
    const char* name;
    std::function<void(Scene&)> play;
    std::vector<std::string> lost;  // originals that cannot come back: each counted, with a line naming it
    std::vector<std::string> gone;  // names that must not exist afterwards (the tree's files)
    std::function<void(Scene&, const RestoreSummary&)> check = nullptr;
    std::uint64_t unnamed = 0;  // counted failures of names the journal never saw
  };
  std::vector<Case> cases = {
      {"rewritten in place",
       [&](Scene& s) {
         s.user("a.txt", "alpha");
         s.write("a.txt", E);
       },
       {}, {}},
      {"the rename swap",
       [&](Scene& s) {
         s.user("a.txt", "alpha");
         s.user("b.txt", "bravo");
         s.rename("a.txt", "t.tmp");
         s.rename("b.txt", "a.txt");
         s.rename("t.tmp", "b.txt");
         s.write("a.txt", E);
         s.write("b.txt", E);
       },
       {}, {"t.tmp"}},
      {"a chain of renames",
       [&](Scene& s) {
         s.user("a.txt", "alpha");
         s.rename("a.txt", "b.txt");
         s.rename("b.txt", "c.txt");
         s.write("c.txt", E);
       },
       {}, {"b.txt", "c.txt"}},
      {"a chain whose first rename was handled too late to read the file",
       [&](Scene& s) {
         s.user("a.txt", "alpha");
         s.rename("a.txt", "b.txt", false);
         s.rename("b.txt", "c.txt");
         s.write("c.txt", E);
       },
       {}, {"b.txt", "c.txt"}},
      {"a renamed to b, c renamed to a, both changed",
       [&](Scene& s) {
         s.user("a.txt", "alpha");
         s.user("c.txt", "charlie");
         s.rename("a.txt", "b.txt");
         s.rename("c.txt", "a.txt");
         s.write("a.txt", E);
         s.write("b.txt", E);
       },
       {}, {"b.txt"}},
      {"created, then renamed over the original (atomic save)",
       [&](Scene& s) {
         for (std::string n : {"doc1.txt", "doc2.txt"}) {
           s.user(n, "original of " + n);
           s.open(n);  // read only
           s.create(n + ".rvtmp", E);
           s.rename(n + ".rvtmp", n);
         }
       },
       {}, {"doc1.txt.rvtmp", "doc2.txt.rvtmp"},
       [&](Scene& s, const RestoreSummary& r) {
         EXPECT_EQ(r.removed, 0u);
         EXPECT_EQ(vl::testing::read_text(s.evidence / "000001.replaced"), E);
       }},
      {"a new encrypted twin, the original unlinked",
       [&](Scene& s) {
         s.user("a.txt", "alpha");
         s.open("a.txt");
         s.create("a.txt.locked", E);
         s.unlink("a.txt");
       },
       {}, {"a.txt.locked"}, [](Scene&, const RestoreSummary& r) { EXPECT_EQ(r.removed, 1u); }},
      {"renamed, changed, then unlinked",
       [&](Scene& s) {
         s.user("a.txt", "alpha");
         s.rename("a.txt", "b.txt");
         s.write("b.txt", E);
         s.unlink("b.txt");
       },
       {}, {"b.txt"}},
      {"renamed, then unlinked without being opened",
       [&](Scene& s) {
         s.user("a.txt", "alpha");
         s.rename("a.txt", "b.txt");
         s.unlink("b.txt");
       },
       {"a.txt"}, {}},
      {"a new file of a name like the user's, then the user's renamed away",
       [&](Scene& s) {
         s.user("Budget.xlsx", "the user's budget");
         s.create("budget.xlsx", E);
         s.rename("Budget.xlsx", "Budget.xlsx.locked");
         s.write("Budget.xlsx.locked", E);
       },
       {}, {"Budget.xlsx.locked"},
       [](Scene& s, const RestoreSummary&) {
         if (path_key("A") == "A") {
           EXPECT_FALSE(fs::exists(s.at("budget.xlsx")));  // the tree's own file
         }
       }},
      {"a hard link, changed through both names",
       [&](Scene& s) {
         s.user("a.txt", "alpha");
         fs::create_hard_link(s.at("a.txt"), s.at("b.txt"));
         s.originals["b.txt"] = "alpha";
         s.write("a.txt", E);
         s.write("b.txt", E + "!");
       },
       {}, {},
       [](Scene& s, const RestoreSummary&) {
         EXPECT_EQ(s.id("a.txt"), s.id("b.txt"));  // one file again
       }},
      {"a hard link, changed through one name",
       [&](Scene& s) {
         s.user("a.txt", "alpha");
         fs::create_hard_link(s.at("a.txt"), s.at("b.txt"));
         s.write("a.txt", E);
       },
       // b.txt, a name the journal never saw, keeps the tree's content: counted, with a line on
       // the name the journal knows.
       {}, {},
       [&](Scene& s, const RestoreSummary& r) {
         EXPECT_EQ(vl::testing::read_text(s.at("b.txt")), E);
         ASSERT_FALSE(r.lines.empty());
         EXPECT_EQ(r.lines.front(), "seq 1: " + s.path("a.txt") +
                                        " has 1 more name(s) the journal does not know; they keep the tree's content "
                                        "-- not restored");
       },
       1},
      {"the tree's own file renamed over a file it never opened",
       [&](Scene& s) {
         s.user("u.txt", "uniform");
         s.create("x.tmp", E);
         s.rename("x.tmp", "u.txt");
       },
       {"u.txt"}, {"x.tmp"},
       [&](Scene& s, const RestoreSummary&) { EXPECT_EQ(vl::testing::read_text(s.at("u.txt")), E); }},
      {"over the journal's limit: renamed and changed, and changed in place",
       [&](Scene& s) {
         s.limits.max_file_bytes = 8;
         s.user("big.txt", "a file larger than the limit");
         s.user("big2.txt", "another file larger than the limit");
         s.rename("big.txt", "big.txt.locked");
         s.write("big.txt.locked", E);
         s.write("big2.txt", E);
       },
       {"big.txt", "big2.txt"}, {}},
      {"the name log's cap",
       [&](Scene& s) {
         s.log.cap = 2;
         for (std::string n : {"a", "b", "c", "d"}) {
           s.user(n + ".txt", "original " + n);
           s.rename(n + ".txt", n + ".txt.locked");
           s.write(n + ".txt.locked", E);
         }
       },
       // The renames the full log missed are not followed: those files' originals come back under
       // the names the tree gave them, and the line about the full log counts them.
       {"c.txt", "d.txt"}, {"a.txt.locked", "b.txt.locked"},
       [](Scene& s, const RestoreSummary& r) {
         EXPECT_GT(s.log.names.dropped, 0u);
         EXPECT_GE(r.uncopied, s.log.names.dropped);
         bool said = false;
         for (const auto& l : r.lines) said = said || l.find("name log was full") != std::string::npos;
         EXPECT_TRUE(said);
       }},
  };
  // Names that differ only in letter case are two files where the file system compares names
  // byte for byte.
  if (path_key("A") == "A") {
    cases.push_back({"case twins",
                     [&](Scene& s) {
                       s.user("Notes_00.txt", "upper");
                       s.user("notes_00.txt", "lower");
                       s.write("Notes_00.txt", E);
                       s.write("notes_00.txt", E);
                     },
                     {}, {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.play(s);
    const RestoreSummary r = s.restore();
    SCOPED_TRACE(format_restore_summary(r) + "\n" + joined(r.lines));
    std::uint64_t lost = 0;
    for (const auto& [name, content] : s.originals) {
      const bool expected_lost = std::find(c.lost.begin(), c.lost.end(), name) != c.lost.end();
      if (!expected_lost) {
        EXPECT_EQ(vl::testing::read_text(s.at(name)), content) << name;
        continue;
      }
      ++lost;
      bool named = false;
      for (const auto& l : r.lines) named = named || l.find(s.path(name)) != std::string::npos;
      EXPECT_TRUE(named) << name << " is lost without a line naming it";
    }
    EXPECT_GE(r.not_done(), lost);
    if (lost == 0) {
      EXPECT_EQ(r.not_done(), c.unnamed);
    }
    for (const auto& name : c.gone) EXPECT_FALSE(fs::exists(s.at(name))) << name;
    if (c.check) c.check(s, r);
    // A second run (the finalisation's, or the restore command's) finds everything done.
    const RestoreSummary again = s.restore();
    SCOPED_TRACE("again: " + format_restore_summary(again) + "\n" + joined(again.lines));
    EXPECT_EQ(again.restored + again.failed + again.removed, 0u);
    for (const auto& [name, content] : s.originals) {
      if (std::find(c.lost.begin(), c.lost.end(), name) == c.lost.end()) {
        EXPECT_EQ(vl::testing::read_text(s.at(name)), content) << name;
      }
    }
    for (auto& e : fs::recursive_directory_iterator(s.dir.path()))
      EXPECT_FALSE(e.path().string().ends_with(".vl-restored")) << e.path();
  }
}

// A file the user saves over the second name of a hard link while the restore makes that name a
// link of the restored file again: the user's file stays, and the line fails saying so.
TEST(NameShapes, AFileSavedOverALinkNameDuringTheRestoreStays) {
  Scene s;
  s.user("a.txt", "alpha");
  fs::create_hard_link(s.at("a.txt"), s.at("b.txt"));
  s.write("a.txt", "ciphertext");
  s.write("b.txt", "ciphertext!");
  vl::response::testing::FaultyFileOps ops;
  bool saved = false;
  ops.before_each([&](vl::response::testing::FsStep step, const fs::path& p) {
    if (step != vl::response::testing::FsStep::Replace || p != restore_temp_path(s.at("b.txt")) || saved) return;
    saved = true;
    put(s.at("b.txt.save"), "saved meanwhile");
    fs::rename(s.at("b.txt.save"), s.at("b.txt"));
  });
  auto r = s.restore(ops);
  ASSERT_TRUE(saved);
  EXPECT_EQ(r.failed, 1u) << joined(r.lines);
  EXPECT_EQ(vl::testing::read_text(s.at("a.txt")), "alpha");
  EXPECT_EQ(vl::testing::read_text(s.at("b.txt")), "saved meanwhile");
  EXPECT_FALSE(fs::exists(restore_temp_path(s.at("b.txt"))));
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                      "seq 2: saved again during the restore (a newer file was saved there meanwhile; it stays in "
                      "place) -- NOT restoring " +
                          s.path("b.txt") + " as a link of " + s.path("a.txt")),
            r.lines.end())
      << joined(r.lines);
}
