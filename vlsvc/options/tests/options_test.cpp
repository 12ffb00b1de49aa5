/*
 * Checks the option parser by giving it argument lists and comparing the resulting record and the
 * text on both streams. parse runs parse_scan_options_to over two temporary files and reads them
 * back, so each test sees output and warnings as strings. TempDir supplies the list, thresholds,
 * mask and model files, the last from kModel. The tests cover defaults, number limits, flags, help
 * layout, list files, and model loading with its failures.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vlsvc/options/options.h"
#include "common/data_dir.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"

using namespace vl::svc;
namespace fs = std::filesystem;

namespace {

// The parser leaves the position at the end of what it wrote, so the file is rewound first. It is
// closed here as well, so each file can be read back once.
std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The result of one parse; `o` is null when help was asked for, so a test must not dereference it
// then.
struct Parsed {
  std::shared_ptr<const ScanOptions> o;
  bool help;
  std::string out, err;
};

// Passes null definitions, which the parser stores without using.
Parsed parse(std::vector<std::string> args) {
  std::FILE* out = vl::testing::temp_file();
  std::FILE* err = vl::testing::temp_file();
  auto r = parse_scan_options_to(args, nullptr, out, err);
  return {r.options, r.help, read_all(out), read_all(err)};
}

class TempDir : public vl::testing::TempDir {
 public:
  TempDir() : vl::testing::TempDir("vl-options") {}
  // Returns the path as text, ready to be placed in an argument list.
  std::string write(const std::string& name, const std::string& bytes) {
    return vl::path_text(vl::testing::TempDir::write(name, bytes));
  }
};

// A small model of two trees: the first splits feature 0 at 0.5 into leaves -1 and 1, the second
// is a single leaf. The "2 trees" expected in the load message comes from here.
const char* kModel =
    "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=3\n"
    "objective=binary sigmoid:1\nfeature_names=a b c d\n\n"
    "Tree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=0\nthreshold=0.5\ndecision_type=2\n"
    "left_child=-1\nright_child=-2\nleaf_value=-1 1\nshrinkage=1\n\n"
    "Tree=1\nnum_leaves=1\nleaf_value=0.5\n\nend of trees\n";

}  // namespace

TEST(Options, Defaults) {
  Parsed p = parse({});
  // Stops the test on a null record, since the lines below dereference it.
  ASSERT_TRUE(p.o);
  EXPECT_FALSE(p.o->model);
  EXPECT_TRUE(p.o->block_hashes.empty());
  EXPECT_EQ(p.o->workers, 4u);
  // 64 MiB, that is 64 * 1048576.
  EXPECT_EQ(p.o->max_scan_bytes, 67108864u);
  EXPECT_EQ(p.o->report_interval_seconds, 86400u);
  EXPECT_EQ(p.o->t_block, 1.0);
  EXPECT_EQ(p.o->t_allow, 0.0);
  EXPECT_TRUE(p.o->respawn_set);
  // The respawn set is created by the parser and starts empty, even with no arguments.
  EXPECT_EQ(p.o->respawn_set->size(), 0u);
  EXPECT_EQ(p.out,
            "mode: OBSERVE (allow everything)\n"
            "reputation: Authenticode first (embedded + catalog, MS-root-pinned, offline)\n");
  EXPECT_EQ(p.err, "");
}

TEST(Options, NumbersAndClamps) {
  // Each row gives the arguments and all three resulting numbers, so a row also shows that the
  // other two kept their defaults. Text that does not parse, such as "-3", "3x", an empty string
  // or 2^64, leaves the default of 4 workers, while "+3" is accepted. The last three rows surround
  // the overflow limit: 17592186044415 MiB still multiplies exactly, and one more saturates.
  struct Case {
    std::vector<std::string> args;
    std::uint64_t workers, interval, max_bytes;
  } cases[] = {
      {{"--workers", "0"}, 1, 86400, 67108864},
      {{"--workers", "9"}, 8, 86400, 67108864},
      {{"--workers", "1000"}, 8, 86400, 67108864},
      {{"--workers", "+3"}, 3, 86400, 67108864},
      {{"--workers", "-3"}, 4, 86400, 67108864},
      {{"--workers", "3x"}, 4, 86400, 67108864},
      {{"--workers", ""}, 4, 86400, 67108864},
      {{"--workers", "18446744073709551616"}, 4, 86400, 67108864},
      {{"--workers", "2", "--workers", "5"}, 5, 86400, 67108864},
      {{"--workers"}, 4, 86400, 67108864},
      {{"--report-every-hours", "0"}, 4, 3600, 67108864},
      {{"--report-every-hours", "500"}, 4, 604800, 67108864},
      {{"--report-every-minutes", "0"}, 4, 60, 67108864},
      {{"--report-every-minutes", "5000"}, 4, 86400, 67108864},
      {{"--report-every-hours", "2", "--report-every-minutes", "5"}, 4, 300, 67108864},
      {{"--report-every-minutes", "5", "--report-every-hours", "2"}, 4, 7200, 67108864},
      {{"--max-scan-mb", "0"}, 4, 86400, 0},
      {{"--max-scan-mb", "3"}, 4, 86400, 3145728},
      {{"--max-scan-mb", "17592186044415"}, 4, 86400, 17592186044415ull * 1048576},
      {{"--max-scan-mb", "17592186044416"}, 4, 86400, UINT64_MAX},
      {{"--max-scan-mb", "18446744073709551615"}, 4, 86400, UINT64_MAX},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.o->workers, c.workers) << c.args[0];
    EXPECT_EQ(p.o->report_interval_seconds, c.interval) << c.args[0];
    EXPECT_EQ(p.o->max_scan_bytes, c.max_bytes) << c.args[0];
    // An empty error stream shows that a refused number is consumed quietly and not reported as an
    // unknown argument.
    EXPECT_EQ(p.err, "") << c.args[0];
  }
}

TEST(Options, FlagsValuesAndUnknownArguments) {
  Parsed p = parse({"scna", "-v", "--shadow", "--arm", "--model-only", "--watch-procs", "--report-home",
                    "--service", "--log", "x.log", "--block-hash", "ABCdef"});
  EXPECT_TRUE(p.o->verbose && p.o->shadow && p.o->arm && p.o->model_only && p.o->watch_procs &&
              p.o->report_home);
  // The hash is stored in lower case and, unlike a list file's entries, is not checked for length.
  EXPECT_EQ(p.o->block_hashes, (std::set<std::string>{"abcdef"}));
  // "x.log" is absent from the warnings because --log skips its value, and --service is accepted
  // without effect.
  EXPECT_EQ(p.err, "ignoring unknown argument scna\n");
  EXPECT_EQ(p.out,
            "mode: HASH-BLOCK\n"
            "reputation: OFF (--model-only: every PE goes to the model, so model FPs are not masked)\n");

  // A value option swallows the next argument whatever it looks like.
  Parsed q = parse({"--model", "--shadow"});
  // "--shadow" was taken as the model path, so the flag stays off; with no thresholds given, that
  // path is never opened.
  EXPECT_FALSE(q.o->shadow);
  EXPECT_EQ(q.err, "");
}

TEST(Options, HelpPrintsTheUsageText) {
  // "--bogus" follows "-h", so it is never reached and the error stream stays empty.
  Parsed p = parse({"--workers", "2", "-h", "--bogus"});
  EXPECT_TRUE(p.help);
  EXPECT_FALSE(p.o);
  EXPECT_TRUE(p.out.starts_with("usage: vlsvc [--block-hash <sha256>]... [--blocklist <file>]")) << p.out;
  EXPECT_TRUE(p.out.ends_with("  --log <path>                   service log file (default " +
                              vl::path_text(vl::default_log_path()) + ")\n"));
  EXPECT_NE(p.out.find("\n\nservice management (elevated):\n"), std::string::npos);
  // The second column starts at column 34 on every indented option line.
  std::size_t pos = 0;
  // Each match is the newline before an indented line. Index 32 must be the gap and index 33 the
  // first letter of the description; "  vlsvc set-report-home <on|off>" fills indexes 0 to 31
  // exactly, so a longer entry would break the layout.
  while ((pos = p.out.find("\n  ", pos)) != std::string::npos) {
    std::size_t end = p.out.find('\n', pos + 1);
    std::string line = p.out.substr(pos + 1, end - pos - 1);
    EXPECT_GE(line.size(), 34u);
    EXPECT_NE(line[33], ' ') << line;
    EXPECT_EQ(line[32], ' ') << line;
    // Resumes on the newline that ends this line, since it may also begin the next match.
    pos = end;
  }
  EXPECT_EQ(p.err, "");
}

TEST(Options, ListFiles) {
  TempDir d;
  std::string h1(64, 'a'), h2(64, 'b');
  // The last line holds bytes that are not UTF-8, which costs the whole file, including its good
  // entry.
  std::string block = d.write("block.txt", "# known bad\n\n" + std::string(63, '1') + "\n" + std::string(64, 'A') +
                                               "   # caps\r\n" + std::string(64, 'z') + "\n\xFF\xFE\n");
  // Of these entries two survive: the 64 capitals, lower-cased and cut before the comment, and h2.
  // The 63-digit line and the "z" line are dropped.
  std::string block_utf8 = d.write("block2.txt", "# known bad\n\n" + std::string(63, '1') + "\n" +
                                                     std::string(64, 'A') + "   # caps\r\n" +
                                                     std::string(64, 'z') + "\n" + h2 + "\n");
  // The "z" line that a blocklist drops is kept in an allowlist.
  std::string allow = d.write("allow.txt", std::string(64, 'z') + "\r\n" + h1 + "\n");

  // The empty list at the end adds nothing but still prints a count, which shows that the number
  // is the size of the whole set: "x", h1 and h2 make 3.
  Parsed p = parse({"--block-hash", "x", "--blocklist", block, "--blocklist", block_utf8, "--allowlist", allow,
                    "--blocklist", d.write("none", "")});
  // Invalid UTF-8 makes the first file unreadable as text.
  EXPECT_EQ(p.err, "WARNING blocklist " + block + ": stream did not contain valid UTF-8 -- known-bad list NOT loaded\n");
  EXPECT_EQ(p.o->block_hashes, (std::set<std::string>{"x", h1, h2}));
  EXPECT_EQ(p.o->allow_hashes, (std::set<std::string>{std::string(64, 'z'), h1}));
  EXPECT_EQ(p.out, "blocklist: 3 entries from " + block_utf8 + "\nallowlist: 2 entries from " + allow +
                       "\nblocklist: 3 entries from " + d.write("none", "") +
                       "\nmode: HASH-BLOCK\nreputation: Authenticode first (embedded + catalog, MS-root-pinned, "
                       "offline)\n");

  Parsed q = parse({"--allowlist", "/nonexistent/vl/allow.txt"});
  // The reason in the middle comes from the failed read, so just the fixed text around it is
  // compared.
  EXPECT_TRUE(q.err.starts_with("allowlist /nonexistent/vl/allow.txt: ")) << q.err;
  EXPECT_TRUE(q.err.ends_with(" -- continuing without it\n")) << q.err;
}

TEST(Options, ModelThresholdsAndMask) {
  TempDir d;
  std::string model = d.write("model-v4.txt", kModel);
  std::string thr = d.write("t.json", R"({"t_block": 0.5, "t_allow": 0.6})");
  // The surrounding white space is accepted and the repeated 3 is kept, hence "3 dims" below.
  std::string mask = d.write("m.json", " [1, 3, 3]\n");

  Parsed p = parse({"--model", model, "--thresholds", thr, "--mask", mask, "--shadow"});
  ASSERT_TRUE(p.o->model) << p.err;
  EXPECT_EQ(p.o->model_name, "model-v4.txt");
  EXPECT_EQ(p.o->t_block, 0.5);
  EXPECT_EQ(p.o->t_allow, 0.6);
  EXPECT_EQ(p.o->mask, (std::vector<std::uint64_t>{1, 3, 3}));
  EXPECT_EQ(p.out,
            "model loaded: 2 trees, t_block=0.500000000000, t_allow=0.600000, mask=3 dims\n"
            "mode: MODEL / SHADOW (scores and logs, blocks NOTHING)\n"
            "reputation: Authenticode first (embedded + catalog, MS-root-pinned, offline)\n");

  // Only one of model and thresholds: nothing loaded, nothing said.
  Parsed q = parse({"--model", model});
  EXPECT_FALSE(q.o->model);
  EXPECT_EQ(q.err, "");
  // A later "--model" at the end unsets the path.
  Parsed r = parse({"--model", model, "--thresholds", thr, "--model"});
  EXPECT_FALSE(r.o->model);
  EXPECT_EQ(r.err, "");

  // Each row spoils one input and names the start of the message, which tells the stage that
  // failed.
  struct Bad {
    std::vector<std::string> args;
    std::string err_start;
  } bad[] = {
      {{"--model", d.write("bad.txt", "tree\n"), "--thresholds", thr, "--mask", mask}, "model load failed (model format: "},
      {{"--model", model, "--thresholds", d.write("t2.json", "[1]")}, "model load failed (thresholds: missing numeric 't_block')"},
      {{"--model", model, "--thresholds", d.write("t3.json", "{")}, "model load failed (thresholds: "},
      {{"--model", model, "--thresholds", thr, "--mask", d.write("m2.json", "[-1]")}, "model load failed (mask: "},
      {{"--model", model, "--thresholds", "/nonexistent/t.json"}, "model load failed (thresholds: "},
  };
  for (const auto& b : bad) {
    Parsed x = parse(b.args);
    EXPECT_FALSE(x.o->model);
    // The defaults must survive even in rows where a valid thresholds or mask file was given, as a
    // load applies in full or not at all.
    EXPECT_EQ(x.o->t_block, 1.0);
    EXPECT_TRUE(x.o->mask.empty());
    EXPECT_TRUE(x.err.starts_with(b.err_start)) << x.err;
    EXPECT_TRUE(x.err.ends_with(") -- continuing in observe mode\n")) << x.err;
    EXPECT_TRUE(x.out.starts_with("mode: OBSERVE (allow everything)\n")) << x.out;
  }
}
