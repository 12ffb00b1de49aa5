#include "response/tracker/suspect_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "response/events/replay.h"
#include "response/journal/journal.h"

namespace vl::response::tracker {
namespace {

using events::kFileCreateNewFile;
using events::kFileRenamePath;
using events::kFileWrite;

struct FakeSession : events::FileSession {
  std::vector<bool> calls;
  std::uint32_t result = 0;
  std::uint32_t enable_file_provider(bool on) override {
    calls.push_back(on);
    return result;
  }
};

struct Fixture {
  std::atomic<std::uint64_t> tick{1000000};
  std::vector<std::string> lines;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> fired;  // root, time
  std::shared_ptr<SuspectTracker> tracker;
  std::map<std::string, FileIdentity> identities;  // what each name holds (none: unreadable)

  explicit Fixture(bool verbose = false, bool raw = false) {
    TrackerConfig c;
    c.identity_of = [this](const std::string& path) -> std::optional<FileIdentity> {
      auto it = identities.find(path);
      return it == identities.end() ? std::nullopt : std::optional<FileIdentity>(it->second);
    };
    c.verbose = verbose;
    c.raw = raw;
    c.tick_ms = [this] { return tick.load(); };
    c.print = [this](std::string_view s) { lines.emplace_back(s); };
    c.respond = [this](SuspectTracker&, std::uint32_t root, std::uint64_t, std::uint64_t t) {
      fired.emplace_back(root, t);
    };
    c.housekeeping_thread = false;
    tracker = start_suspect_tracker(std::move(c));
  }
  bool has_line(std::string_view l) const {
    for (const auto& x : lines) {
      if (x == l) return true;
    }
    return false;
  }
  void verdict(std::string_view path, std::uint32_t requester, double score = 0.5, std::string_view sha = "aa") {
    tracker->note_verdict_event(path, requester, kReasonArbitrate, score, sha);
  }
  // pid renames a file it opened, which then holds the identity `id`.
  void rename_file(std::uint32_t pid, const std::string& from, const std::string& to, FileIdentity id) {
    identities[to] = id;
    tracker->on_suspect_file_event(pid, events::kFileCreate, from, ++object, 1);
    tracker->on_suspect_file_event(pid, kFileRenamePath, to, object, 1);
  }
  std::uint64_t object = 0x5000;
  void write(std::uint32_t pid, const std::string& path, std::uint64_t t) {
    tracker->on_suspect_file_event(pid, kFileRenamePath, path, 0, t);
  }
  // Writes through a create then a write of the same file object, as the file events give them.
  void create_write(std::uint32_t pid, const std::string& path, std::uint64_t obj, std::uint64_t t) {
    tracker->on_suspect_file_event(pid, events::kFileCreate, path, obj, t);
    tracker->on_suspect_file_event(pid, kFileWrite, std::nullopt, obj, t);
  }
};

std::string doc(int i) { return fmt::format("C:\\Users\\a\\Documents\\f{}.docx", i); }

TEST(SuspectTrackerTest, VerdictAgeBoundaryAndCaseOfPath) {
  struct Case {
    std::uint64_t after;
    bool watched;
  };
  for (Case c : {Case{0, true}, Case{59999, true}, Case{60000, false}}) {
    Fixture f;
    f.verdict("C:\\Tmp\\Evil.EXE", 10, 0.25);
    f.tick += c.after;
    EXPECT_EQ(f.tracker->on_watched_start(100, 10, "c:\\tmp\\EVIL.exe"), c.watched) << c.after;
    EXPECT_EQ(f.tracker->is_watched(100), c.watched);
    if (c.watched) {
      EXPECT_TRUE(f.has_line("suspect: watching pid 100 EVIL.exe (arbitrate 0.250000)\n"));
    }
  }
}

TEST(SuspectTrackerTest, QueueMatchPrefersParentRequesterAndServesOneStart) {
  Fixture f;
  f.verdict("c:\\x.exe", 1, 0.1, "old");
  f.verdict("c:\\x.exe", 7, 0.2, "new");
  ASSERT_TRUE(f.tracker->on_watched_start(50, 7, "c:\\x.exe"));  // the requester is the parent: newer taken
  ASSERT_TRUE(f.tracker->on_watched_start(51, 9, "c:\\x.exe"));  // no requester match: the remaining one
  EXPECT_FALSE(f.tracker->on_watched_start(52, 9, "c:\\x.exe"));  // each entry serves one start
  f.tracker->with_state([](TrackerState& s) {
    EXPECT_EQ(s.watched.at(50).sha256, "new");
    EXPECT_EQ(s.watched.at(51).sha256, "old");
    EXPECT_EQ(s.watched.at(51).root, 51u);
  });
}

TEST(SuspectTrackerTest, QueueDropsOldestBeyondCapAndHousekeepingReportsIt) {
  Fixture f;
  for (int i = 0; i < 257; ++i) f.verdict(fmt::format("c:\\f{}.exe", i), 1);
  EXPECT_EQ(f.tracker->pending_dropped(), 1u);
  auto q = f.tracker->pending_snapshot();
  ASSERT_EQ(q.size(), 256u);
  EXPECT_EQ(q.front().path, "c:\\f1.exe");
  f.tracker->housekeeping();
  EXPECT_TRUE(f.has_line("suspect: pending dropped 1 / name-map overflows 0 (both should stay 0)\n"));
  f.tick += 60000;
  f.tracker->housekeeping();
  EXPECT_TRUE(f.tracker->pending_snapshot().empty());
}

TEST(SuspectTrackerTest, InheritanceGivesTheRootsVerdictToChildrenAndGrandchildren) {
  Fixture f;
  f.verdict("c:\\evil.exe", 1, 0.75, "abc");
  ASSERT_TRUE(f.tracker->on_watched_start(10, 1, "c:\\evil.exe"));
  ASSERT_TRUE(f.tracker->on_watched_start(11, 10, "c:\\child.exe"));
  ASSERT_TRUE(f.tracker->on_watched_start(12, 11, "c:\\grand.exe"));
  EXPECT_TRUE(f.has_line("suspect: watching pid 12 grand.exe (inherited from pid 11)\n"));
  f.tracker->watch_pid(20, "manual");
  ASSERT_TRUE(f.tracker->on_watched_start(21, 20, "c:\\k.exe"));
  f.tracker->with_state([](TrackerState& s) {
    for (std::uint32_t pid : {11u, 12u}) {
      const auto& w = s.watched.at(pid);
      EXPECT_EQ(w.root, 10u);
      EXPECT_EQ(w.sha256, "abc");
      EXPECT_EQ(w.reason, kReasonArbitrate);
      EXPECT_EQ(w.score, 0.75);
      EXPECT_EQ(w.tree, s.watched.at(10).tree);
    }
    EXPECT_EQ(s.watched.at(21).reason, kReasonDevWatch);
  });
}

TEST(SuspectTrackerTest, ShadowCopyChildMarksTheTreeByExactName) {
  for (auto [image, vss] : {std::pair{"C:\\Windows\\System32\\VSSADMIN.EXE", true},
                            std::pair{"C:\\Windows\\System32\\vssadmin64.exe", false}}) {
    Fixture f;
    f.tracker->watch_pid(10, "root");
    f.tracker->on_watched_start(11, 10, image);
    bool got = f.tracker->with_state([](TrackerState& s) {
      return !s.activity.empty() && s.activity.begin()->second.vss_delete;
    });
    EXPECT_EQ(got, vss) << image;
  }
}

TEST(SuspectTrackerTest, ExecKeepsTheWatchCountersAndTree) {
  Fixture f;
  f.tracker->watch_pid(10, "/bin/sh");
  f.write(10, doc(1), 5);
  ASSERT_TRUE(f.tracker->on_watched_start(10, 10, "/usr/bin/ransim"));
  f.tracker->with_state([](TrackerState& s) {
    const auto& w = s.watched.at(10);
    EXPECT_EQ(w.renames, 1u);
    EXPECT_EQ(w.root, 10u);
    EXPECT_EQ(w.label, "/usr/bin/ransim");
    EXPECT_EQ(w.reason, kReasonDevWatch);
  });
  // An exec of an unwatched process can still match the verdict of its new image.
  f.verdict("/usr/bin/evil", 30);
  EXPECT_TRUE(f.tracker->on_watched_start(30, 30, "/usr/bin/evil"));
}

TEST(SuspectTrackerTest, FiresAtTheTwentiethDistinctFileOnceWithinTenSeconds) {
  struct Case {
    int files;
    std::uint64_t step_ms;
    std::size_t fires;
  };
  // 19 files never fire; 20 within the window fire once; 10 s apart never accumulate; the
  // twentieth at 9999 ms after the first still fires, at 10000 ms the first has left.
  for (Case c : {Case{19, 10, 0}, Case{20, 10, 1}, Case{40, 10, 1}, Case{20, 10000, 0}}) {
    Fixture f;
    f.tracker->watch_pid(10, "root");
    for (int i = 0; i < c.files; ++i) f.write(10, doc(i), 1000 + i * c.step_ms);
    EXPECT_EQ(f.fired.size(), c.fires) << c.files << " " << c.step_ms;
    if (c.fires) {
      EXPECT_EQ(f.fired[0], (std::pair<std::uint32_t, std::uint64_t>{10, 1000 + 19 * c.step_ms}));
    }
  }
  for (auto [last, fires] : {std::pair{std::uint64_t{9999}, std::size_t{1}}, std::pair{std::uint64_t{10000}, std::size_t{0}}}) {
    Fixture f;
    f.tracker->watch_pid(10, "root");
    f.write(10, doc(0), 1000);
    for (int i = 1; i < 19; ++i) f.write(10, doc(i), 1000 + i);
    f.write(10, doc(19), 1000 + last);
    EXPECT_EQ(f.fired.size(), fires) << last;
  }
}

// A user file deleted is a change like one written or renamed: the window counts distinct files
// whatever the change, and a creation alone is none.
TEST(SuspectTrackerTest, DeletesCountTowardTheWindowLikeWritesAndRenames) {
  using events::kFileDeletePath;
  struct Ev {
    std::uint16_t id;
    std::string path;
  };
  struct Case {
    std::string name;
    std::vector<Ev> events;  // 10 ms apart unless `step_ms` says otherwise
    std::uint64_t step_ms;
    std::size_t fires_at;  // 1-based event that fires; 0: none
  };
  auto seq = [](int n, auto make) {
    std::vector<Ev> out;
    for (int i = 0; i < n; ++i) {
      for (Ev e : make(i)) out.push_back(std::move(e));
    }
    return out;
  };
  const std::string archive = "C:\\Users\\a\\Documents\\archive.locked";
  auto with_archive = [&](int deletes) {
    std::vector<Ev> out{{kFileWrite, archive}};
    for (Ev e : seq(deletes, [](int i) { return std::vector<Ev>{{kFileDeletePath, doc(i)}}; })) out.push_back(e);
    return out;
  };
  const std::vector<Case> cases = {
      {"19 deletes", seq(19, [](int i) { return std::vector<Ev>{{kFileDeletePath, doc(i)}}; }), 10, 0},
      {"20 deletes", seq(20, [](int i) { return std::vector<Ev>{{kFileDeletePath, doc(i)}}; }), 10, 20},
      {"one archive written, 19 documents deleted", with_archive(19), 10, 20},
      {"one archive written, 18 documents deleted", with_archive(18), 10, 0},
      {"new file beside each, original deleted",
       seq(15, [](int i) { return std::vector<Ev>{{kFileWrite, doc(i) + ".locked"}, {kFileDeletePath, doc(i)}}; }), 10,
       20},
      {"written, then deleted: one file",
       seq(19, [](int i) { return std::vector<Ev>{{kFileWrite, doc(i)}, {kFileDeletePath, doc(i)}}; }), 10, 0},
      {"renamed, then the new name deleted",
       seq(10, [](int i) { return std::vector<Ev>{{kFileRenamePath, doc(i) + ".x"}, {kFileDeletePath, doc(i) + ".x"}}; }),
       10, 0},
      {"deletes outside the user folders",
       seq(40, [](int i) { return std::vector<Ev>{{kFileDeletePath, fmt::format("C:\\temp\\f{}.docx", i)}}; }), 10, 0},
      {"creations alone", seq(40, [](int i) { return std::vector<Ev>{{kFileCreateNewFile, doc(i)}}; }), 10, 0},
      {"20 deletes 10 s apart", seq(20, [](int i) { return std::vector<Ev>{{kFileDeletePath, doc(i)}}; }), 10000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.tracker->watch_pid(10, "root");
    std::size_t fired_at = 0;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      // Writes carry their name through the create event of their file object, as the events do.
      std::uint64_t obj = 100 + i;
      if (c.events[i].id == kFileWrite) f.tracker->on_suspect_file_event(10, events::kFileCreate, c.events[i].path, obj, 1000 + i * c.step_ms);
      f.tracker->on_suspect_file_event(10, c.events[i].id,
                                       c.events[i].id == kFileWrite ? std::nullopt : std::optional(c.events[i].path),
                                       obj, 1000 + i * c.step_ms);
      if (!f.fired.empty() && !fired_at) fired_at = i + 1;
    }
    EXPECT_EQ(fired_at, c.fires_at);
    EXPECT_LE(f.fired.size(), 1u);
    if (c.fires_at) {
      EXPECT_EQ(f.fired[0].second, 1000 + (c.fires_at - 1) * c.step_ms);
    }
  }
}

// Names that differ only by case are two files where the file system tells them apart (Linux)
// and one where it folds case (Windows): the window counts files, not spellings.
TEST(SuspectTrackerTest, CaseTwinsCountAsTheFileSystemTellsThemApart) {
  const bool twins_are_two = path_key("C:\\Users\\a\\Documents\\Notes.txt") !=
                             path_key("C:\\Users\\a\\Documents\\notes.txt");
  Fixture f;
  f.tracker->watch_pid(10, "root");
  for (int i = 0; i < 10; ++i) {
    f.write(10, fmt::format("C:\\Users\\a\\Documents\\Notes_{:02}.txt", i), 1000 + 2 * i);
    f.write(10, fmt::format("C:\\Users\\a\\Documents\\notes_{:02}.txt", i), 1001 + 2 * i);
  }
  EXPECT_EQ(f.fired.size(), twins_are_two ? 1u : 0u);
  f.tracker->with_state([&](TrackerState& s) {
    EXPECT_EQ(s.activity.begin()->second.window.size(), twins_are_two ? 20u : 10u);
  });
}

TEST(SuspectTrackerTest, SameFileCountsOnceAndOnlyUserFoldersEnterTheWindow) {
  Fixture f;
  f.tracker->watch_pid(10, "root");
  for (int i = 0; i < 100; ++i) f.create_write(10, "C:\\Users\\a\\Documents\\same.doc", 7, 1000 + i);
  f.create_write(10, "C:\\temp\\x.doc", 8, 2000);
  f.tracker->on_suspect_file_event(10, kFileCreateNewFile, "C:\\temp\\README_DECRYPT.txt", 9, 2001);
  f.tracker->on_suspect_file_event(10, kFileCreateNewFile, "C:\\Users\\a\\Desktop\\readme.md", 10, 2002);
  f.tracker->with_state([](TrackerState& s) {
    const auto& w = s.watched.at(10);
    EXPECT_EQ(w.writes, 101u);
    EXPECT_EQ(w.creates, 2u);
    EXPECT_EQ(w.events.size(), kMaxProcEvents);
    const auto& a = s.activity.at(w.tree);
    EXPECT_EQ(a.window.size(), 1u);
    EXPECT_EQ(a.ransom_notes, 1u);
    EXPECT_EQ(a.first_ms, 1000u);
    EXPECT_EQ(a.last_ms, 2002u);
  });
  EXPECT_TRUE(f.fired.empty());
}

TEST(SuspectTrackerTest, LinuxPathsMatchTheUserFolders) {
  EXPECT_TRUE(is_user_file("/home/a/documents/x.txt"));
  EXPECT_FALSE(is_user_file("/home/a/docs/x.txt"));
  EXPECT_TRUE(is_user_file("c:\\users\\a\\onedrive - x\\y"));
  EXPECT_EQ(lower_path("C:\\ÄÖ\\ΣΑ\\ДОК.TXT"), "c:\\äö\\σα\\док.txt");
}

TEST(SuspectTrackerTest, RenameExtensionsAreTallied) {
  Fixture f;
  f.tracker->watch_pid(10, "root");
  f.write(10, "C:\\Users\\a\\Documents\\a.docx.LOCKED", 1);
  f.write(10, "C:\\Users\\a\\Documents\\nodot", 2);
  f.tracker->with_state([](TrackerState& s) {
    const auto& a = s.activity.begin()->second;
    EXPECT_EQ(a.rename_exts.size(), 1u);
    EXPECT_EQ(a.rename_exts.at("locked"), 1u);
  });
}

// The names a tree made, for the restore: creations, and renames with the name the file object
// was opened by; a name the tree deleted or renamed away first held an original, so making it
// again is neither a creation nor a rename target. Children log into their root's tree.
TEST(SuspectTrackerTest, TreeNameLogKeepsCreationsAndRenamesWithBothNames) {
  Fixture f;
  f.tracker->watch_pid(10, "root");
  ASSERT_TRUE(f.tracker->on_watched_start(11, 10, "C:\\w\\child.exe"));
  const std::string d = "C:\\Users\\a\\Documents\\";
  auto ev = [&](std::uint32_t pid, std::uint16_t id, std::optional<std::string> name, std::uint64_t obj) {
    f.tracker->on_suspect_file_event(pid, id, std::move(name), obj, 1);
  };
  ev(10, kFileCreateNewFile, d + "new.locked", 1);
  ev(11, events::kFileCreate, d + "A.docx", 2);
  ev(11, kFileRenamePath, d + "a.docx.locked", 2);
  ev(10, kFileRenamePath, d + "unknown.locked", 3);  // opened unseen: no old name
  ev(10, events::kFileDeletePath, d + "b.docx", 4);
  ev(10, kFileCreateNewFile, d + "b.docx", 5);          // made again: not created new
  ev(10, kFileCreateNewFile, d + "A.docx", 6);          // renamed away before
  ev(10, events::kFileCreate, d + "c.docx", 7);
  ev(10, kFileRenamePath, d + "new.locked", 7);         // onto a name it made: stays created
  f.tracker->with_state([&](TrackerState& s) {
    ASSERT_EQ(s.names.size(), 1u);
    const TreeNameLog& log = s.names.begin()->second;
    EXPECT_EQ(log.names.created, (std::map<std::string, std::string>{{path_key(d + "new.locked"), d + "new.locked"}}));
    EXPECT_EQ(log.names.renamed_from,
              (std::map<std::string, std::string>{{path_key(d + "a.docx.locked"), d + "A.docx"}}));
    EXPECT_EQ(log.names.renamed_to,
              (std::map<std::string, std::string>{{path_key(d + "A.docx"), d + "a.docx.locked"},
                                                  {path_key(d + "c.docx"), d + "new.locked"}}));
  });
  // The log goes with the tree's last member.
  f.tracker->on_watched_exit(10);
  f.tracker->on_watched_exit(11);
  f.tick += kExitedForgetMs;
  f.tracker->housekeeping();
  EXPECT_TRUE(f.tracker->with_state([](TrackerState& s) { return s.names.empty(); }));
}

// Where the identity of the file a create or rename names can be read as the event is handled,
// the log follows the file by it: each renamed file from the name it had before the tree's first
// rename of it, through a swap and a chain; the names the tree wrote through are kept too. A full
// log records no more and counts what it dropped.
TEST(SuspectTrackerTest, TreeNameLogFollowsFilesByIdentity) {
  Fixture f;
  f.tracker->watch_pid(10, "root");
  const std::string d = "/home/a/Documents/";
  auto rename = [&](const std::string& from, const std::string& to, std::uint64_t id) {
    f.rename_file(10, d + from, d + to, {1, id});
  };
  f.identities[d + "x.tmp"] = {1, 50};
  f.tracker->on_suspect_file_event(10, kFileCreateNewFile, d + "x.tmp", ++f.object, 1);
  f.tracker->on_suspect_file_event(10, events::kFileWrite, std::nullopt, f.object, 1);
  rename("x.tmp", "doc.txt", 50);  // the atomic save: the tree's file over the user's
  rename("a.txt", "t.tmp", 7);     // the swap of a and b
  rename("b.txt", "a.txt", 8);
  rename("t.tmp", "b.txt", 7);
  f.tracker->with_state([&](TrackerState& s) {
    const TreeNames& n = s.names.begin()->second.names;
    EXPECT_EQ(n.created_ids, (std::map<std::string, FileIdentity>{{path_key(d + "x.tmp"), {1, 50}}}));
    EXPECT_EQ(n.moves, (std::map<FileIdentity, std::vector<std::string>>{
                           {{1, 7}, {d + "a.txt", d + "t.tmp", d + "b.txt"}},
                           {{1, 8}, {d + "b.txt", d + "a.txt"}},
                           {{1, 50}, {d + "x.tmp", d + "doc.txt"}}}));
    EXPECT_EQ(n.written, std::set<std::string>{d + "x.tmp"});
    EXPECT_EQ(n.dropped, 0u);
    s.names.begin()->second.cap = 3;
  });
  rename("c.txt", "c.locked", 9);
  f.tracker->with_state([&](TrackerState& s) {
    const TreeNames& n = s.names.begin()->second.names;
    EXPECT_EQ(n.moves.count({1, 9}), 0u);
    EXPECT_EQ(n.dropped, 1u);
  });
}

// Once a tree has fired, the response may have put an original where the tree's file was: the
// renames reported after that are followed by their names alone.
TEST(SuspectTrackerTest, TreeNameLogReadsNoIdentityAfterTheTreeFired) {
  Fixture f;
  f.tracker->watch_pid(10, "root");
  const std::string d = "/home/a/Documents/";
  auto rename = [&](const std::string& from, const std::string& to, std::uint64_t id) {
    f.rename_file(10, d + from, d + to, {1, id});
  };
  for (std::uint64_t i = 0; i < kFireFiles; ++i) rename(fmt::format("d{}.txt", i), fmt::format("d{}.locked", i), i + 1);
  ASSERT_EQ(f.fired.size(), 1u);
  rename("late.txt", "late.locked", 99);
  f.tracker->with_state([&](TrackerState& s) {
    const TreeNames& n = s.names.begin()->second.names;
    EXPECT_EQ(n.moves.size(), kFireFiles);
    EXPECT_EQ(n.moves.count({1, 99}), 0u);
    EXPECT_EQ(n.renamed_from.at(path_key(d + "late.locked")), d + "late.txt");
  });
}

TEST(SuspectTrackerTest, UnresolvedWriteAndRawLines) {
  Fixture f(/*verbose=*/true, /*raw=*/true);
  f.tracker->watch_pid(10, "root");
  f.tracker->on_suspect_file_event(10, kFileWrite, std::nullopt, 0xABC, 1);
  EXPECT_TRUE(f.has_line("  file-ev id=16 obj=0xabc path=-\n"));
  EXPECT_TRUE(f.has_line("  Write <unresolved obj 0xabc>\n"));
  EXPECT_EQ(f.tracker->watched_tallies().at(0).writes, 1u);
}

TEST(SuspectTrackerTest, NameMapOverflowEmptiesAndCounts) {
  Fixture f;
  f.tracker->watch_pid(10, "root");
  for (std::uint64_t i = 0; i < 8193; ++i) f.tracker->on_suspect_file_event(10, 12, "c:\\n", i, 1);
  f.tracker->with_state([](TrackerState& s) {
    EXPECT_EQ(s.name_map_overflows, 1u);
    EXPECT_EQ(s.name_map.size(), 1u);
  });
}

TEST(SuspectTrackerTest, ProviderSwitchAndDriverCommands) {
  Fixture f(/*verbose=*/true);
  auto session = std::make_shared<FakeSession>();
  f.tracker->set_file_session(session);
  f.tracker->set_file_session(std::make_shared<FakeSession>());  // dropped: once-set
  auto channel = vl::port::driver_commands();
  f.tracker->set_driver_commands(std::move(channel.sender));
  f.tracker->watch_pid(10, "a");
  f.tracker->watch_pid(11, "b");
  f.tracker->on_watched_exit(10);
  f.tracker->on_watched_exit(11);
  f.tracker->on_watched_exit(11);  // already exited: no second switch
  f.tracker->on_watched_exit(99);  // unwatched: still removed from the driver's set
  EXPECT_EQ(session->calls, (std::vector<bool>{true, false}));
  EXPECT_TRUE(f.has_line("suspect: file-activity watching ON\n"));
  EXPECT_TRUE(f.has_line("suspect: file-activity watching OFF\n"));
  EXPECT_TRUE(f.has_line("suspect exit pid 10 a: 0 creates, 0 writes, 0 renames, 0 deletes\n"));
  f.tracker.reset();
  std::vector<std::string> sent;
  while (auto c = channel.receiver.receive()) sent.push_back(vl::port::driver_command_name(*c));
  EXPECT_EQ(sent, (std::vector<std::string>{"AddSuspect(10)", "AddSuspect(11)", "RemoveSuspect(10)",
                                            "RemoveSuspect(11)", "RemoveSuspect(11)", "RemoveSuspect(99)"}));
}

TEST(SuspectTrackerTest, FailedEnableIsReportedAndNotRetried) {
  Fixture f;
  auto session = std::make_shared<FakeSession>();
  session->result = 5;
  f.tracker->set_file_session(session);
  f.tracker->watch_pid(10, "a");
  f.tracker->watch_pid(11, "b");
  EXPECT_EQ(session->calls.size(), 1u);
  EXPECT_TRUE(f.has_line("suspect: file-activity provider enable failed (error 5)\n"));
}

TEST(SuspectTrackerTest, HousekeepingForgetsExitedAfterFiveMinutes) {
  Fixture f;
  f.tracker->watch_pid(10, "a");
  f.tracker->watch_pid(11, "c:\\x\\b.exe");
  f.tracker->on_watched_exit(10);
  f.tick += 299999;
  f.tracker->housekeeping();
  EXPECT_TRUE(f.tracker->is_watched(10));
  EXPECT_TRUE(f.has_line("suspect pid 11 b.exe (dev-watch 0.000000): 0 creates, 0 writes, 0 renames, 0 deletes\n"));
  f.tick += 1;
  f.tracker->housekeeping();
  EXPECT_FALSE(f.tracker->is_watched(10));
  EXPECT_TRUE(f.tracker->is_watched(11));
}

TEST(SuspectTrackerTest, ReusedPidsAreNotTheRememberedProcesses) {
  Fixture f;
  f.verdict("c:\\evil.exe", 1);
  ASSERT_TRUE(f.tracker->on_watched_start(10, 1, "c:\\evil.exe"));
  for (int i = 0; i < 20; ++i) f.write(10, doc(i), 100 + i);
  ASSERT_EQ(f.fired.size(), 1u);
  f.tracker->on_watched_exit(10);
  // A child started just after its parent's exit still inherits.
  f.tick += kParentExitGraceMs - 1;
  EXPECT_TRUE(f.tracker->on_watched_start(11, 10, "c:\\late-child.exe"));
  // Later, pid 10 as a parent is someone else: no inheritance.
  f.tick += 1;
  EXPECT_FALSE(f.tracker->on_watched_start(12, 10, "c:\\unrelated.exe"));
  // An unrelated start reusing pid 10 replaces the stale entry.
  EXPECT_FALSE(f.tracker->on_watched_start(10, 3, "c:\\other.exe"));
  EXPECT_FALSE(f.tracker->is_watched(10));
  // A new suspect tree whose root reuses pid 10 can fire again.
  f.verdict("c:\\evil2.exe", 1);
  ASSERT_TRUE(f.tracker->on_watched_start(10, 1, "c:\\evil2.exe"));
  for (int i = 0; i < 20; ++i) f.write(10, doc(i), 50000 + i);
  EXPECT_EQ(f.fired.size(), 2u);
}

TEST(SuspectTrackerTest, ReplayWithInjectedClockDrivesTheTracker) {
  Fixture f;
  events::ReplayClock clock;
  f.tracker = nullptr;
  TrackerConfig c;
  c.tick_ms = [&clock] { return clock(); };
  c.print = [&f](std::string_view s) { f.lines.emplace_back(s); };
  c.respond = [&f](SuspectTracker&, std::uint32_t root, std::uint64_t, std::uint64_t t) {
    f.fired.emplace_back(root, t);
  };
  c.housekeeping_thread = false;
  auto tracker = start_suspect_tracker(std::move(c));
  tracker->note_verdict_event("/home/u/ransim", 1, kReasonArbitrate, 0.5, "ab");
  events::ProcessContext ctx;
  ctx.table = std::make_shared<events::ProcWatch>();
  ctx.tracker = tracker;
  ctx.tick_ms = [&clock] { return clock(); };
  std::FILE* sink = std::tmpfile();
  ctx.out = sink;
  std::string text = R"({"session":"process","id":1,"pid":40,"ppid":1,"image":"/home/u/ransim","tick_ms":59999})" "\n";
  text += R"({"session":"process","id":1,"pid":40,"ppid":40,"image":"/home/u/ransim"})" "\n";
  for (int i = 0; i < 20; ++i) {
    text += fmt::format(R"({{"session":"file","id":27,"pid":40,"name":"/home/u/Documents/d{}.txt","time_ms":{}}})" "\n", i,
                        5000 + i);
  }
  auto stats = events::replay_events(text, &ctx, tracker.get(), &clock);
  std::fclose(sink);
  EXPECT_EQ(stats.rejected, 0u);
  ASSERT_EQ(f.fired.size(), 1u);
  EXPECT_EQ(f.fired[0], (std::pair<std::uint32_t, std::uint64_t>{40, 5019}));
}

TEST(SuspectTrackerTest, ChildrenAndVerdictsNeverWaitForTheResponse) {
  // The response waits until a child of the firing tree has been watched (its AddSuspect sent)
  // and a scan worker has queued a verdict, each on a thread of its own: this only completes
  // when neither waits for the response.
  std::atomic<bool> queued{false}, child_watched{false};
  std::shared_ptr<SuspectTracker> tracker;
  TrackerConfig c;
  c.print = [](std::string_view) {};
  c.housekeeping_thread = false;
  c.respond = [&](SuspectTracker& t, std::uint32_t, std::uint64_t, std::uint64_t) {
    std::thread worker([&t, &queued] {
      t.note_verdict_event("c:\\relaunch.exe", 1, kReasonBlock, 1.0, "ff");
      queued = true;
    });
    std::thread process([&t, &child_watched] { child_watched = t.on_watched_start(77, 10, "c:\\kid.exe"); });
    worker.join();
    process.join();
  };
  tracker = start_suspect_tracker(std::move(c));
  auto channel = vl::port::driver_commands();
  tracker->set_driver_commands(std::move(channel.sender));
  tracker->watch_pid(10, "root");
  for (int i = 0; i < 20; ++i) tracker->on_suspect_file_event(10, kFileRenamePath, doc(i), 0, 100 + i);
  EXPECT_TRUE(queued.load());
  EXPECT_TRUE(child_watched.load());
  EXPECT_EQ(tracker->pending_snapshot().size(), 1u);
  EXPECT_TRUE(tracker->is_watched(77));
  tracker.reset();
  std::vector<std::string> sent;
  while (auto cmd = channel.receiver.receive()) sent.push_back(vl::port::driver_command_name(*cmd));
  EXPECT_EQ(sent, (std::vector<std::string>{"AddSuspect(10)", "AddSuspect(77)"}));
}

}  // namespace
}  // namespace vl::response::tracker
