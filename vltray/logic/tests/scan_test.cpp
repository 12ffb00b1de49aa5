/*
 * Checks the tray's file scan from the wording of its result to a whole run against a fake host.
 * The first two tests feed decisions and ready-made verdicts to the text functions and compare the
 * exact output. The last two put engine files in a temporary install folder, load them through an
 * EngineCell and classify small files. scan_file is observed through the host's log, where picking
 * a file and showing a box each add one entry, so the checks depend on the order of calls and on
 * when the log is cleared.
 */
#include "vltray/logic/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/test_env.h"
#include "common/testing/test_model_text.h"
#include "common/testing/test_temp_dir.h"
#include "vltray/logic/actions.h"
#include "vltray/logic/tests/fake_host.h"
#include "vltray/logic/texts.h"

using namespace vl::tray;
using vl::tray::testing::FakeHost;

namespace {

// 64 characters, the length of a SHA-256 in hex; the body prints it as given.
const std::string kSha(64, 'a');

// Builds the signature part of a verdict. The status defaults to Valid, so a case that wants a bad
// signature has to say so; signer and source can each be left out, because the body words those
// cases differently.
vl::trust::TrustResult trust(std::optional<std::string> signer, std::optional<std::string> source,
                      vl::trust::TrustStatus status = vl::trust::TrustStatus::Valid) {
  vl::trust::TrustResult t;
  t.signer = std::move(signer);
  t.source = std::move(source);
  t.status = status;
  return t;
}

}  // namespace

// Arbitrate and Block differ in their text but share the warning icon, so the icon alone doesn't
// tell them apart.
TEST(TrayScan, DecisionTable) {
  EXPECT_EQ(decision_line(vl::classify::Decision::Allow), "Allowed");
  EXPECT_EQ(decision_line(vl::classify::Decision::Arbitrate), "Would ask for a second opinion");
  EXPECT_EQ(decision_line(vl::classify::Decision::Block), "Would block");
  EXPECT_EQ(decision_icon(vl::classify::Decision::Allow), BoxIcon::Information);
  EXPECT_EQ(decision_icon(vl::classify::Decision::Arbitrate), BoxIcon::Warning);
  EXPECT_EQ(decision_icon(vl::classify::Decision::Block), BoxIcon::Warning);
}

// Compares whole bodies, so blank lines count. The score and signature lines appear when the
// verdict has them and leave no gap when it doesn't: the first case goes straight from the reason
// to the sha256 line. Scores are printed with nine decimals, so 0.5 becomes 0.500000000 and
// 0.123456789012 becomes 0.123456789.
TEST(TrayScan, ResultBody) {
  struct Case {
    vl::classify::Verdict verdict;
    std::string body;
  } cases[] = {
      {vl::classify::make_verdict("p", kSha, 1, vl::classify::Decision::Allow, "static-gate",
                        "not a PE (no MZ header) - outside static model scope", std::nullopt, std::nullopt),
       "Allowed\n\nC:\\a b\\f.exe\n\nverdict from: static-gate\nnot a PE (no MZ header) - outside static model "
       "scope\n\nsha256: " + kSha},
      {vl::classify::make_verdict("p", kSha, 1, vl::classify::Decision::Arbitrate, "model", "model score 0.500000 in middle band", 0.5,
                        std::nullopt),
       "Would ask for a second opinion\n\nC:\\a b\\f.exe\n\nverdict from: model\nmodel score 0.500000 in middle "
       "band\nscore: 0.500000000\n\nsha256: " + kSha},
      {vl::classify::make_verdict("p", kSha, 1, vl::classify::Decision::Block, "model", "r", 0.123456789012, trust(std::nullopt, "embedded")),
       "Would block\n\nC:\\a b\\f.exe\n\nverdict from: model\nr\nscore: 0.123456789\nsignature: embedded\n\nsha256: " +
           kSha},
      {vl::classify::make_verdict("p", kSha, 1, vl::classify::Decision::Allow, "reputation-signature", "valid", std::nullopt,
                        trust("Contoso Ltd", "embedded")),
       "Allowed\n\nC:\\a b\\f.exe\n\nverdict from: reputation-signature\nvalid\nsigner: Contoso Ltd (embedded)\n\nsha256: " +
           kSha},
      {vl::classify::make_verdict("p", kSha, 1, vl::classify::Decision::Block, "model", "r", 1.0, trust("X", "catalog")),
       "Would block\n\nC:\\a b\\f.exe\n\nverdict from: model\nr\nscore: 1.000000000\nsigner: X (catalog)\n\nsha256: " +
           kSha},
      // A tampered signed file: its signer is not named, and the signature is said to be invalid.
      {vl::classify::make_verdict("p", kSha, 1, vl::classify::Decision::Block, "model", "r", 1.0,
                                  trust("Contoso Ltd", "embedded", vl::trust::TrustStatus::Invalid)),
       "Would block\n\nC:\\a b\\f.exe\n\nverdict from: model\nr\nscore: 1.000000000\nsignature invalid (embedded)"
       "\n\nsha256: " + kSha},
  };
  // The path shown is the one passed here; the "p" inside the verdicts appears in no expected
  // body.
  for (const auto& c : cases) EXPECT_EQ(scan_result_body(c.verdict, "C:\\a b\\f.exe"), c.body);
}

// One host and one EngineCell go through all the steps in order, because the test follows the cell
// from empty, through a failed load, to loaded. Reordering the steps changes what the later ones
// prove.
TEST(TrayScan, ChooseLoadAndClassify) {
  vl::testing::TempDir install("vl-tray-install");
  vl::testing::TempDir data("vl-tray-data");
  vl::testing::TempDir files("vl-tray-files");
  vl::testing::set_program_data(vl::path_text(data.path()));
  FakeHost host;
  host.install = install.path();
  EngineCell engine;

  // Cancelled: nothing shown, nothing loaded.
  scan_file(host, engine);
  EXPECT_EQ(host.log, std::vector<std::string>{"pick"});
  EXPECT_FALSE(engine.loaded());

  // No engine files: the load failure box; the cell stays empty.
  host.picked = vl::path_text(files.write("plain.txt", "hello"));
  scan_file(host, engine);
  // The log was not cleared after the cancelled scan: its "pick" is entry 0, this scan's "pick" is
  // entry 1 and the box is entry 2.
  ASSERT_EQ(host.log.size(), 3u);
  EXPECT_TRUE(host.log[2].starts_with("box Vellacort | error | Could not load the detection model:\nmodel: "))
      << host.log[2];
  EXPECT_TRUE(host.log[2].ends_with("\n\nIs Vellacort installed?")) << host.log[2];
  EXPECT_FALSE(engine.loaded());

  // Once installed, the next scan loads them without a restart.
  const std::string mz = "MZ" + std::string(4094, '\0');
  // 2 + 4094 = 4096 bytes that begin with MZ, so this file gets past the header check that settles
  // plain.txt and reaches the model.
  const std::string mz_sha = vl::hex_lower(vl::sha256(mz));
  install.write("model-v4.txt", vl::testing::model_text());
  // The score of 0.880797 expected for p.exe is above t_block 0.85, hence "Would block"; raising
  // the threshold beyond that score would change the expected text.
  install.write("thresholds-v4.json", R"({"t_block": 0.85, "t_allow": 0.15})");
  install.write("disarm_mask-v4.json", "[]");
  install.write("allowlist.txt", "");
  host.log.clear();
  // host.picked is still plain.txt, so this is the scan that failed a moment ago, now with the
  // engine files in place.
  scan_file(host, engine);
  EXPECT_TRUE(engine.loaded());
  ASSERT_EQ(host.log.size(), 2u);
  EXPECT_EQ(host.log[1], "box Vellacort - scan result | information | Allowed\n\n" + *host.picked +
                             "\n\nverdict from: static-gate\nnot a PE (no MZ header) - outside static model scope\n\n"
                             "sha256: " + vl::hex_lower(vl::sha256("hello")));

  // An unsigned program goes to the model: no signer line, the score with nine decimals.
  host.picked = vl::path_text(files.write("p.exe", mz));
  host.log.clear();
  scan_file(host, engine);
  ASSERT_EQ(host.log.size(), 2u);
  EXPECT_EQ(host.log[1], "box Vellacort - scan result | warning | Would block\n\n" + *host.picked +
                             "\n\nverdict from: model\nmodel score 0.880797 >= block threshold\nscore: 0.880797078"
                             "\n\nsha256: " + mz_sha);

  // A file that cannot be read: the scan failure box.
  host.picked = vl::path_text(files.path() / "gone.exe");
  host.log.clear();
  scan_file(host, engine);
  ASSERT_EQ(host.log.size(), 2u);
  EXPECT_TRUE(host.log[1].starts_with("box Vellacort | error | Could not scan that file:\n" + *host.picked + ": "))
      << host.log[1];

  // The engine stays loaded: removing its files changes nothing.
  std::filesystem::remove(install.path() / "model-v4.txt");
  // ensure_loaded returns an error text or nothing, so false means success. With the model file
  // gone, success can only come from the engine already held.
  EXPECT_FALSE(engine.ensure_loaded(install.path()));
  vl::testing::set_program_data("");
}

// The same 4096 bytes that the model blocks in the test above are allowed here, because their hash
// is a line of allowlist.txt. The source "reputation-cache" shows that the list decided and not
// the model.
TEST(TrayScan, KnownGoodListFromTheInstallFolder) {
  vl::testing::TempDir install("vl-tray-install");
  vl::testing::TempDir data("vl-tray-data");
  vl::testing::set_program_data(vl::path_text(data.path()));
  const std::string mz = "MZ" + std::string(4094, '\0');
  install.write("model-v4.txt", vl::testing::model_text());
  install.write("thresholds-v4.json", R"({"t_block": 0.85, "t_allow": 0.15})");
  install.write("disarm_mask-v4.json", "[]");
  install.write("allowlist.txt", vl::hex_lower(vl::sha256(mz)) + "\n");
  EngineCell engine;
  ASSERT_FALSE(engine.ensure_loaded(install.path()));
  auto v = engine.scan(install.write("p.exe", mz));
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->decision, vl::classify::Decision::Allow);
  EXPECT_EQ(v->source, "reputation-cache");
  // A mask file that is not there fails the load, like any other engine file.
  std::filesystem::remove(install.path() / "disarm_mask-v4.json");
  // A second cell is needed: the first one is loaded and would report no error even with the mask
  // file gone.
  EngineCell fresh;
  auto e = fresh.ensure_loaded(install.path());
  ASSERT_TRUE(e);
  // The prefix names the engine part that failed, as "model: " does in the load failure box.
  EXPECT_TRUE(e->starts_with("mask: ")) << *e;
  vl::testing::set_program_data("");
}
