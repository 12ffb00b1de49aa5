/*
 * Tests the folder scan from its pure helpers up to whole runs over real temporary trees. The
 * helper tests feed tables of names, exclusion lines, attributes and clock times to single
 * functions. The ScanTree fixture writes small synthetic executables, runs scan_folders with a
 * tiny two-tree model and a fake signature verifier, and compares the summary, the work counters
 * and the recorded events. A hook in the recorder lets a test act in the middle of a scan, to
 * delete a file or to set the cancel flag.
 */
#include <gtest/gtest.h>
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/classify/classifier.h"
#include "engine/scan/scan_fs.h"
#include "engine/scan/scan_tree.h"
#include "common/case_fold.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"

using namespace vl;
using namespace vl::classify;
using namespace vl::scan;
using namespace vl::trust;
namespace fs = std::filesystem;

namespace {

// One split on feature 0 (the share of zero bytes) at 0.5, then a constant tree: a file of
// mostly zeros scores 0.880797, one of mostly other bytes 0.119203.
std::string model_text() {
  return "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=2380\n"
         "objective=binary sigmoid:1\n\nTree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=0\nthreshold=0.5\n"
         "decision_type=2\nleft_child=-1\nright_child=-2\nleaf_value=-2 2\nshrinkage=1\n\n"
         "Tree=1\nnum_leaves=1\nleaf_value=0\n\nend of trees\n";
}

StaticClassifier engine(std::optional<std::string> known_good = std::nullopt) {
  // With the thresholds here, a mostly-zero file scores 1 / (1 + e^-2) = 0.880797, above 0.85, and
  // is blocked. Other files score 0.119203, which lies between 0.1 and 0.85, and go to
  // arbitration; the model alone allows neither kind.
  auto c = load_static_classifier(model_text(), R"({"t_block": 0.85, "t_allow": 0.1})", std::nullopt, known_good);
  EXPECT_TRUE(c.ok()) << c.error();
  return std::move(*c);
}

// "MZ", e_lfanew = 64, "PE\0\0", then `fill` up to `size` bytes.
std::string pe_bytes(char fill = '\0', std::size_t size = 1024) {
  std::string b(size, fill);
  // Clears the header area whatever the fill, so the upper three bytes of e_lfanew are zero. This
  // needs a size of at least 68.
  std::fill(b.begin(), b.begin() + 68, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  b[60] = 64;
  // The length is given because the signature contains zero bytes, at which a plain C string would
  // stop.
  b.replace(64, 4, std::string("PE\0\0", 4));
  return b;
}

std::string hash_of(const std::string& bytes) { return hex_lower(sha256(bytes)); }

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Collects the events of one scan. The mutex is needed because workers call back at the same time.
struct Recorder {
  std::mutex mu;
  std::vector<ScanProgress> events;  // Classified events keep no verdict pointer
  std::vector<std::string> classified;
  // Optional hook for a test's own action. It must be set before the scan starts, since the
  // callback reads it without the lock.
  std::function<void(const ScanProgress&)> also;

  ScanCallback callback() {
    return [this](const ScanProgress& p) {
      {
        std::lock_guard<std::mutex> lock(mu);
        ScanProgress copy = p;
        if (auto* c = std::get_if<ScanProgress::Classified>(&copy.event)) {
          // The verdict lives only as long as the call, so its path is copied and the pointer in
          // the stored event is cleared.
          classified.push_back(c->verdict->path);
          c->verdict = nullptr;
        }
        events.push_back(copy);
      }
      // Runs outside the lock and gets the original event, whose verdict pointer is still set.
      if (also) also(p);
    };
  }
  // Reads the events without the lock, so call it only after scan_folders has returned. The tag is
  // the variant's index.
  std::size_t count(std::size_t tag) {
    return std::size_t(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.event.index() == tag; }));
  }
};

class ScanTree : public ::testing::Test {
 protected:
  vl::testing::TempDir dir{"vl-scan-tree"};
  // Answers "not signed" unless a test sets another result for a path.
  FakeTrustVerifier unsigned_{trust_not_signed()};
  ClassifyOptions options() {
    ClassifyOptions o;
    // Lends the fixture's verifier by pointer, so the options must not outlive the test.
    o.verifier = &unsigned_;
    return o;
  }
};

}  // namespace

TEST(ScanNames, Extensions) {
  struct Case {
    const char* name;
    bool yes;
  } cases[] = {{"setup.EXE", true}, {"a.dll", true},     {"x.WinMD", true},  {"m.node", true},
               {"f.ax", true},      {"notes.txt", false}, {"archive.exe.bak", false}, {".exe", false},
               {"exe", false},      {"a.exe.", false},    {"a..sys", true},   {"a.ex", false},
               {"a.\xff", false}};
  // The made-up parent folder shows that only the last path component is judged.
  for (const auto& c : cases)
    EXPECT_EQ(has_scan_extension(fs::path("some") / path_from_utf8(c.name)), c.yes) << c.name;
}

TEST(ScanNames, SkippedFolders) {
  for (const char* n : {"Temp", "TEMP", "temp", "Code Cache", "service worker", "GrShaderCache", "History",
                        "INETCACHE", "CrashDumps"})
    EXPECT_TRUE(is_skipped_folder_name(n)) << n;
  // Near misses: one letter more or less, a doubled space and a stray byte, none of which may
  // match.
  for (const char* n : {"Temps", "Tem", "", "Caches", "Logs2", "Code  Cache", "Cache\xff"})
    EXPECT_FALSE(is_skipped_folder_name(n)) << n;
}

TEST(ScanExclusions, ParseLines) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  } cases[] = {
      {"C:\\Users\\Public\\   # shared stuff", "c:\\users\\public"},
      {"  D:\\Games  ", "d:\\games"},
      {"# only a comment", std::nullopt},
      {"   ", std::nullopt},
      {"\\\\\\", std::nullopt},
      {"C:\\", "c:"},
      {"/srv/Data/", "/srv/data"},
      {"C:\\\xc3\x84\xc3\x96\\\xce\xa9", "c:\\\xc3\xa4\xc3\xb6\\\xcf\x89"},  // ÄÖ Ω -> äö ω
      {"\xe2\x80\x83X:\\Y\xe2\x80\x83", "x:\\y"},                                 // em spaces trimmed
  };
  // The order of the steps shows in the first case: the comment is cut, the spaces before it are
  // trimmed, and only then is the closing separator at the end, where it can be removed.
  for (const auto& c : cases) EXPECT_EQ(parse_exclusion_line(c.line), c.want) << c.line;

  // Mixes CRLF and LF endings, a comment line and a blank line. The last line has no newline but
  // still loses its carriage return.
  auto list = parse_exclusions("C:\\A\r\n# x\r\n\nC:\\B\\  #c\nC:\\C\r");
  EXPECT_EQ(list, (std::vector<std::string>{"c:\\a", "c:\\b", "c:\\c"}));
}

TEST(ScanExclusions, Matching) {
  // The third prefix uses forward slashes and must still match the backslash paths below.
  std::vector<std::string> ex = {"c:\\users\\public", "/srv/data", "d:/games/old"};
  struct Case {
    const char* path;
    bool yes;
  } cases[] = {{"c:\\users\\public", true},        {"c:\\users\\public\\docs", true},
               {"c:\\users\\publicity", false},    {"c:\\users", false},
               {"/srv/data/x", true},              {"/srv/database", false},
               {"c:\\users\\public/x", true},      {"d:\\games\\old\\x", true},
               {"d:\\games\\older", false}};
  // "/srv/database" and "d:\games\older" begin with an exclusion's text but go on with a letter
  // instead of a separator, so they stay in.
  for (const auto& c : cases) EXPECT_EQ(is_excluded(c.path, ex), c.yes) << c.path;
  EXPECT_FALSE(is_excluded("c:\\users\\public", {}));
}

TEST(ScanExclusions, LoadFromDataFolder) {
  vl::testing::TempDir pd("vl-scan-pd");
  vl::testing::set_program_data(vl::path_text(pd.path()));
  EXPECT_EQ(exclusions_path(), pd.path() / "Vellacort" / "scan-exclusions.txt");
  EXPECT_TRUE(load_exclusions().empty());  // missing
  write_file(exclusions_path(), "C:\\Users\\Public\\ # c\n\nD:\\X\r\n");
  EXPECT_EQ(load_exclusions(), (std::vector<std::string>{"c:\\users\\public", "d:\\x"}));
  // One bad byte discards the whole file: the valid first line is not kept either.
  write_file(exclusions_path(), "C:\\A\n\xff\n");
  EXPECT_TRUE(load_exclusions().empty());  // not UTF-8
  vl::testing::set_program_data("");
}

// The function works on plain numbers, so the Windows attribute cases can be checked on every
// platform.
TEST(ScanProbe, PassOverAttributes) {
  struct Case {
    std::uint32_t attrs, tag;
    std::uint64_t size;
    bool passed_over;
  } cases[] = {
      {0x20, 0, 4096, false},                      // archive bit only
      {0x20, 0, 64, false},                        // exactly 64 bytes
      {0x20, 0, 63, true},                         // too small for a header
      {0x10, 0, 4096, true},                       // folder
      {0x1000, 0, 4096, true},                     // offline
      {0x40000, 0, 4096, true},                    // recall on open
      {0x400000, 0, 4096, true},                   // recall on data access
      {0x400, 0xA000000C, 4096, true},             // symbolic link
      {0x400, 0xA0000003, 4096, true},             // junction
      {0x400, 0x80000017, 4096, false},            // WOF-compressed file: not a surrogate
      {0x20, 0xA000000C, 4096, false},             // tag without the reparse bit means nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(probe_passes_over(c.attrs, c.tag, c.size), c.passed_over) << std::hex << c.attrs << " " << c.tag;
}

TEST_F(ScanTree, Probe) {
  std::string bad_lfanew = pe_bytes();
  bad_lfanew[60] = char(0xFD);  // 1021 + 4 > 1024
  std::string edge = pe_bytes('\0', 128);
  // 124 + 4 equals the size of 128, the largest offset the bounds check lets through.
  edge[60] = 124;  // "PE" exactly at the end
  edge.replace(124, 4, std::string("PE\0\0", 4));
  std::string no_sig = pe_bytes();
  // Spoils the second letter of the signature while "MZ" and e_lfanew stay valid, so only the last
  // check can refuse the file.
  no_sig[65] = 'X';
  struct Case {
    const char* name;
    std::string bytes;
    bool yes;
  } cases[] = {
      {"good.exe", pe_bytes(), true},  {"small.exe", pe_bytes().substr(0, 63), false},
      {"past.exe", bad_lfanew, false}, {"edge.exe", edge, true},
      {"nosig.exe", no_sig, false},    {"zm.exe", "ZM" + pe_bytes().substr(2), false},
  };
  for (const auto& c : cases) {
    auto p = dir.write(c.name, c.bytes);
    auto size = probe_pe(p);
    EXPECT_EQ(size.has_value(), c.yes) << c.name;
    if (size) {
      EXPECT_EQ(*size, c.bytes.size()) << c.name;
    }
  }
  EXPECT_FALSE(probe_pe(dir / "missing.exe"));
  // A folder is refused on its attributes.
  EXPECT_FALSE(probe_pe(dir.path()));
  std::error_code ec;
  // Creating a link can fail, for example without the needed right on Windows; the link checks are
  // then left out.
  fs::create_symlink(dir / "good.exe", dir / "link.exe", ec);
  if (!ec) {
    ScanWork work;
    EXPECT_FALSE(probe_pe(dir / "link.exe", &work));
    // Zero opens proves that the link was refused on its attributes and its target was not read.
    EXPECT_EQ(work.probes_opened, 0u);
  }
}

TEST(ScanThrottle, OnePer150Ms) {
  using namespace std::chrono;
  auto t0 = steady_clock::time_point(hours(1));
  auto now = t0;
  // The clock reads now by reference, so assigning to it moves the throttle's time.
  ProgressThrottle th([&] { return now; });
  EXPECT_TRUE(th.progress_due());  // the first check is due
  EXPECT_FALSE(th.progress_due());
  now = t0 + milliseconds(149);
  EXPECT_FALSE(th.progress_due());
  now = t0 + nanoseconds(150'000'000);
  EXPECT_TRUE(th.progress_due());
  // The interval runs from the last due answer, at 150 ms, so 250 ms is too early.
  now += milliseconds(100);
  EXPECT_FALSE(th.progress_due());
  now += seconds(5);
  EXPECT_TRUE(th.progress_due());
}

TEST(ScanCap, Vectors) {
  struct V {
    std::string verdict;
    int id;
  };
  auto make = [](int non_allow, int allow) {
    // Non-allow entries spread among the allow ones, each group in its own order.
    std::vector<V> v;
    int a = 0, n = 0;
    while (a < allow || n < non_allow) {
      if (n < non_allow && (a % 7 == 0 || a >= allow)) {
        // Ids from 1000 mark the non-allow entries, while allow entries are numbered from 0. A
        // test can thus tell from the id alone which group an entry came from and its place there.
        v.push_back({n % 2 ? "block" : "arbitrate", 1000 + n});
        ++n;
      }
      if (a < allow) v.push_back({"allow", a++});
    }
    return v;
  };
  // The 10 non-allow entries leave 90 slots for 1000 allow entries. The step is 11.11, so the
  // slots take entries 0, 11, 22 and so on.
  auto out = cap_vectors(make(10, 1000), 100);
  ASSERT_EQ(out.size(), 100u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[std::size_t(i)].id, 1000 + i);
  for (int i = 0; i < 90; ++i) EXPECT_EQ(out[std::size_t(10 + i)].id, int(double(i) * (1000.0 / 90.0))) << i;
  EXPECT_EQ(out[11].id, 11);
  EXPECT_EQ(out[12].id, 22);

  // 150 non-allow entries alone exceed the cap: the first 100 stay in order and no allow entry
  // gets a slot.
  out = cap_vectors(make(150, 5), 100);
  ASSERT_EQ(out.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(out[std::size_t(i)].id, 1000 + i);

  out = cap_vectors(make(2, 3), 100);  // under the cap: unchanged
  EXPECT_EQ(out.size(), 5u);
  out = cap_vectors(make(2, 3), 4);  // fewer allow entries than slots: step 1
  ASSERT_EQ(out.size(), 4u);
  // Two slots for three allow entries give a step of 1.5, which truncates to entries 0 and 1.
  EXPECT_EQ(out[2].id, 0);
  EXPECT_EQ(out[3].id, 1);
  // A cap of zero leaves no slots, so no step is computed and nothing is divided by zero.
  EXPECT_TRUE(cap_vectors(make(0, 5), 0).empty());
}

TEST(ScanFs, LowerText) {
  EXPECT_EQ(vl::unicode_lower("C:\\Users\\ABC"), "c:\\users\\abc");
  EXPECT_EQ(vl::unicode_lower("\xc3\x84\xce\xa9\xd0\x96"), "\xc3\xa4\xcf\x89\xd0\xb6");  // ÄΩЖ
  EXPECT_EQ(vl::unicode_lower(""), "");
}

TEST(ScanFs, FixedDrives) {
  auto drives = fixed_drives();
  ASSERT_FALSE(drives.empty());
  for (const auto& d : drives) {
    EXPECT_TRUE(d.has_root_path()) << path_text(d);
    // Each drive must be a bare root with nothing after it.
    EXPECT_EQ(d, d.root_path()) << path_text(d);
  }
}

TEST_F(ScanTree, FiltersAndCounters) {
  fs::path root = dir / "Root";
  std::string block = pe_bytes('\0');
  std::string arbitrate = pe_bytes('A');
  // The zero-filled files differ in size so that their hashes differ; the known-good hash then
  // matches good.sys and not the others.
  std::string good = pe_bytes('\0', 2048);
  write_file(root / "setup.EXE", block);
  write_file(root / "sub" / "arb.dll", arbitrate);
  write_file(root / "sub" / "good.sys", good);
  write_file(root / "sub" / "signed.ocx", pe_bytes('\0', 1500));
  write_file(root / "sub" / "gone.cpl", pe_bytes('\0', 1600));
  write_file(root / "notes.txt", block);
  write_file(root / "archive.exe.bak", block);
  write_file(root / ".exe", block);
  write_file(root / "a.exe", block.substr(0, 63));
  write_file(root / "text.exe", std::string(500, 'x'));
  write_file(root / "TEMP" / "hidden.exe", block);
  write_file(root / "x" / "Code Cache" / "hidden.exe", block);
  // Too large to read: a sparse file with a valid header.
  fs::path big = root / "big.scr";
  write_file(big, block);
  // One byte above the limit, since a file of exactly kScanMaxFileBytes is still classified.
  fs::resize_file(big, kScanMaxFileBytes + 1);

  auto eng = engine(hash_of(good) + "\n");
  unsigned_.set(path_text(root / "sub" / "signed.ocx"), trust_valid("embedded", "Acme", false));
  Recorder rec;
  bool removed = false;
  rec.also = [&](const ScanProgress& p) {
    // After the probe and before any worker: the file disappears, so it cannot be read.
    if (auto* s = std::get_if<ScanProgress::Scanning>(&p.event); s && s->taken == 0 && !removed) {
      // Only scan_folders itself reports taken as 0, before it starts a thread; workers count from
      // 1. The flag is therefore touched by one thread and needs no lock.
      removed = true;
      fs::remove(root / "sub" / "gone.cpl");
    }
  };
  std::atomic<bool> cancel{false};
  ScanWork work;
  auto sum = scan_folders(eng, {root}, 2, {}, cancel, rec.callback(), options(), &work);

  EXPECT_EQ(sum.files_found, 11u);  // every file outside the skipped folders
  EXPECT_EQ(sum.pe_targets, 6u);    // setup, arb, good, signed, gone, big
  // The six targets less gone.cpl, which is unreadable, and big.scr, which is too large.
  EXPECT_EQ(sum.examined, 4u);
  EXPECT_EQ(sum.trusted_by_signature, 2u);  // known-good and signed
  EXPECT_EQ(sum.scored_by_model, 2u);
  EXPECT_EQ(sum.would_block, 1u);
  EXPECT_EQ(sum.would_arbitrate, 1u);
  EXPECT_EQ(sum.unreadable, 1u);
  EXPECT_EQ(sum.too_large, 1u);
  EXPECT_FALSE(sum.cancelled);
  // Eight files pass the extension filter. The probe opens all of them but a.exe, text.exe
  // included, which then fails on "MZ".
  EXPECT_EQ(work.probes_opened, 7u);  // a.exe is passed over on its size

  std::set<std::string> names;
  // Compared as a set because two workers finish in no fixed order.
  for (auto& p : rec.classified) names.insert(path_text(fs::path(path_from_utf8(p)).filename()));
  EXPECT_EQ(names, (std::set<std::string>{"setup.EXE", "arb.dll", "good.sys", "signed.ocx"}));

  // Order: the first Probing (0 of the kept 8), then Scanning 0 of 6, then the workers' events.
  ASSERT_FALSE(rec.events.empty());
  // With 11 files the count never reaches 500, so no Enumerating event comes before this one.
  auto* first = std::get_if<ScanProgress::Probing>(&rec.events[0].event);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->probed, 0u);
  EXPECT_EQ(first->to_probe, 8u);
  std::size_t start = 0;
  for (std::size_t i = 0; i < rec.events.size(); ++i) {
    if (auto* s = std::get_if<ScanProgress::Scanning>(&rec.events[i].event); s && s->taken == 0) {
      start = i;
      EXPECT_EQ(s->targets, 6u);
      break;
    }
  }
  for (std::size_t i = 0; i < start; ++i) EXPECT_EQ(rec.events[i].event.index(), 1u) << i;
  for (std::size_t i = start + 1; i < rec.events.size(); ++i) {
    auto tag = rec.events[i].event.index();
    EXPECT_TRUE(tag == 2 || tag == 3) << i;
    // Scanning events are throttled, so their number depends on timing and only their ranges are
    // checked. Classified events are not throttled and can be counted exactly below.
    if (auto* s = std::get_if<ScanProgress::Scanning>(&rec.events[i].event)) {
      EXPECT_GE(s->taken, 1u);
      EXPECT_LE(s->taken, 6u);
      EXPECT_EQ(s->targets, 6u);
    }
  }
  EXPECT_EQ(rec.count(3), 4u);
}

TEST_F(ScanTree, RootsAndExclusions) {
  write_file(dir / "Keep" / "Public" / "x.exe", pe_bytes());
  write_file(dir / "Keep" / "Public" / "deep" / "y.exe", pe_bytes());
  write_file(dir / "Keep" / "Publicity" / "z.exe", pe_bytes());
  write_file(dir / "Temp" / "t.exe", pe_bytes());
  write_file(dir / "one.dll", pe_bytes());
  // Written in capitals, with a closing separator and a comment, to take the path through the
  // whole line parser before it is used as an exclusion.
  auto line = parse_exclusion_line(path_text(dir / "KEEP" / "PUBLIC") + "\\   # shared");
  ASSERT_TRUE(line);
  auto eng = engine();
  std::atomic<bool> cancel{false};

  // The exclusion matches whatever the case: the folder and everything below it are left out.
  Recorder rec;
  // scan_folders expects its exclusions in lower case already; it lowers only the paths it meets.
  auto sum = scan_folders(eng, {dir / "Keep"}, 1, {vl::unicode_lower(path_text(dir / "keep" / "public"))}, cancel,
                          rec.callback(), options());
  // Only Publicity/z.exe is left: its folder shares the excluded text but not the path boundary.
  EXPECT_EQ(sum.files_found, 1u);
  ASSERT_EQ(rec.classified.size(), 1u);
  EXPECT_EQ(fs::path(path_from_utf8(rec.classified[0])).filename(), "z.exe");

  // A root excluded or named like a skipped folder is not entered; a root that is a file is
  // collected; roots are taken in order.
  Recorder rec2;
  sum = scan_folders(eng, {dir / "Temp", dir / "one.dll", dir / "Keep" / "Public", dir / "missing"}, 1, {*line},
                     cancel, rec2.callback(), options());
  // Only one.dll counts. Temp falls to its name, Public to the exclusion, and the missing root is
  // passed over without an error.
  EXPECT_EQ(sum.files_found, 1u);
  EXPECT_EQ(sum.examined, 1u);
}

TEST_F(ScanTree, EmptyFolderAndZeroWorkers) {
  fs::create_directories(dir / "empty");
  Recorder rec;
  std::atomic<bool> cancel{false};
  auto eng = engine();
  auto sum = scan_folders(eng, {dir / "empty"}, 0, {}, cancel, rec.callback(), options());
  // With no files kept there is no Probing event, only the announcement of 0 targets.
  ASSERT_EQ(rec.events.size(), 1u);
  auto* s = std::get_if<ScanProgress::Scanning>(&rec.events[0].event);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->taken, 0u);
  EXPECT_EQ(s->targets, 0u);
  EXPECT_EQ(sum.files_found + sum.pe_targets + sum.examined + sum.unreadable + sum.too_large, 0u);

  // Zero workers still runs one.
  write_file(dir / "empty" / "a.exe", pe_bytes());
  // The null callback also checks that a scan runs without anyone listening.
  sum = scan_folders(eng, {dir / "empty"}, 0, {}, cancel, nullptr, options());
  EXPECT_EQ(sum.examined, 1u);
}

TEST_F(ScanTree, CancelStopsEachStage) {
  auto eng = engine();
  // Before the scan: nothing is enumerated, the empty work list is announced.
  {
    std::atomic<bool> cancel{true};
    write_file(dir / "pre" / "a.exe", pe_bytes());
    Recorder rec;
    auto sum = scan_folders(eng, {dir / "pre"}, 2, {}, cancel, rec.callback(), options());
    EXPECT_EQ(sum.files_found, 0u);
    EXPECT_TRUE(sum.cancelled);
    // The Scanning event for 0 targets is sent even though the flag was set from the start.
    EXPECT_EQ(rec.events.size(), 1u);
  }
  // During the enumeration: the first Enumerating event (at 500 files) stops it.
  {
    fs::path root = dir / "many";
    fs::create_directories(root);
    for (int i = 0; i < 1200; ++i) std::ofstream(root / fmt::format("f{}.txt", i)) << "x";
    std::atomic<bool> cancel{false};
    Recorder rec;
    rec.also = [&](const ScanProgress& p) {
      // Index 0 is the Enumerating event. The first one is not held back, because a new throttle
      // is due at once.
      if (p.event.index() == 0) cancel = true;
    };
    auto sum = scan_folders(eng, {root}, 1, {}, cancel, rec.callback(), options());
    // The count is exact because the walk tests the flag before it takes the next entry.
    EXPECT_EQ(sum.files_found, 500u);
    EXPECT_TRUE(sum.cancelled);
  }
  // During the classification: the workers stop at their next check.
  {
    fs::path root = dir / "work";
    for (int i = 0; i < 20; ++i) write_file(root / fmt::format("p{}.exe", i), pe_bytes());
    std::atomic<bool> cancel{false};
    Recorder rec;
    rec.also = [&](const ScanProgress& p) {
      if (p.event.index() == 3) cancel = true;
    };
    auto sum = scan_folders(eng, {root}, 1, {}, cancel, rec.callback(), options());
    EXPECT_EQ(sum.pe_targets, 20u);
    // Exact only with one worker: it sees the flag before claiming a second target. With more
    // workers, each could still finish the file it had begun.
    EXPECT_EQ(sum.examined, 1u);
    EXPECT_TRUE(sum.cancelled);
  }
}

TEST_F(ScanTree, LinksAndDeepTrees) {
  auto eng = engine();
  std::atomic<bool> cancel{false};
  // A link back up the tree is not entered; the root itself may be a link.
  write_file(dir / "real" / "a.exe", pe_bytes());
  std::error_code ec;
  fs::create_directory_symlink(dir / "real", dir / "real" / "loop", ec);
  // Shares ec with the link above, so the checks run only if both links could be made.
  if (!ec) fs::create_directory_symlink(dir / "real", dir / "alias", ec);
  if (!ec) {
    ScanWork work;
    // The root is followed to the real folder, which holds a.exe and the loop link. The file is
    // scanned and the link only counted, so one folder is listed.
    auto sum = scan_folders(eng, {dir / "alias"}, 1, {}, cancel, nullptr, options(), &work);
    EXPECT_EQ(sum.files_found, 1u);
    EXPECT_EQ(sum.examined, 1u);
    EXPECT_EQ(work.links_not_entered, 1u);
    EXPECT_EQ(work.folders_listed, 1u);
  }
  // A deep tree is walked without recursion; the pending list holds one entry per level.
  fs::path deep = dir / "deep";
  const int levels = 60;
  fs::path p = deep;
  for (int i = 0; i < levels; ++i) p /= "d";
  write_file(p / "z.exe", pe_bytes());
  ScanWork work;
  auto sum = scan_folders(eng, {deep}, 1, {}, cancel, nullptr, options(), &work);
  EXPECT_EQ(sum.examined, 1u);
  // The 60 nested folders and the root above them.
  EXPECT_EQ(work.folders_listed, std::uint64_t(levels + 1));
  // Each folder is popped before its single entry is pushed, so the list never holds more than one
  // however deep the tree is.
  EXPECT_EQ(work.max_pending, 1u);
}

TEST_F(ScanTree, ManyWorkers) {
  fs::path root = dir / "pool";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) {
    std::string name = fmt::format("f{}{}", i, i % 2 ? ".dll" : ".exe");
    // Five subfolders and a size of its own for each file; every third file, starting with f0, is
    // filled with letters and goes to arbitration.
    write_file(root / std::to_string(i % 5) / name, pe_bytes(i % 3 ? '\0' : 'A', 512 + std::size_t(i)));
  }
  auto eng = engine();
  // The same totals must come out whether one worker does everything or several compete for the
  // targets.
  for (unsigned workers : {1u, 4u, 8u}) {
    std::atomic<bool> cancel{false};
    Recorder rec;
    auto sum = scan_folders(eng, {root}, workers, {}, cancel, rec.callback(), options());
    EXPECT_EQ(sum.pe_targets, 40u);
    EXPECT_EQ(sum.examined, 40u);
    EXPECT_EQ(sum.would_block + sum.would_arbitrate, 40u);
    EXPECT_EQ(sum.would_arbitrate, 14u);  // i % 3 == 0
    std::set<std::string> unique(rec.classified.begin(), rec.classified.end());
    // 40 distinct paths show that none was missed; 40 events in all show that none was classified
    // twice.
    EXPECT_EQ(unique.size(), 40u) << workers;
    EXPECT_EQ(rec.classified.size(), 40u) << workers;
  }
}
