// Kind-1 notifications through the scan server into one long-lived journal, across reconnects.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/testing/test_env.h"
#include "port/tests/sim_fixture.h"
#include "response/journal/journal.h"
#include "vlsvc/verdict/verdict.h"

using namespace vlsvc;
using vltest::SimRun;
using vltest::TempData;

namespace {

void serve_once(const ScanHandlers& h, std::FILE* out) {
  ServeIo io{out, out};
  ConnectDeps deps;
  deps.io = io;
  auto first = connect_filter_port(false, deps);
  ASSERT_TRUE(first.has_value());
  serve_filter_port({2, true}, h, std::move(*first), io);
}

}  // namespace

TEST(JournalServe, AReconnectNeitherRenumbersNorOverwrites) {
  TempData data;
  auto a = data.dir() / "a.txt", b = data.dir() / "b.txt";
  vltest::write_file(a, "original a\n");
  vltest::write_file(b, "original b\n");
  SimRun sim({}, {"wait-connections 2", "add-suspect 900", "write 900 " + a.string(), "wait-idle", "drop",
                  "wait-connections 2", "write 900 " + a.string(), "write 900 " + b.string(), "wait-idle",
                  "drop", "exit"});
  std::FILE* out = vl::testing::temp_file();
  auto journal = std::make_shared<JournalState>(JournalConfig{data.dir() / "journal", {}, true, nullptr, out});
  ScanHandlers h = allow_handlers();
  h.journal = journal_handler(journal);
  serve_once(h, out);  // until the stand-in drops every connection
  serve_once(h, out);  // the next serving cycle, same journal
  EXPECT_EQ(sim.join(), 0);
  auto dir = data.dir() / "journal" / "900";
  EXPECT_EQ(vltest::read_file(dir / "000001.orig"), "original a\n");
  EXPECT_EQ(vltest::read_file(dir / "000002.orig"), "original b\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "000003.orig"));
  std::string manifest = vltest::read_file(dir / "manifest.jsonl");
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 2);
  EXPECT_NE(manifest.find("{\"seq\":1,\"orig\":\"" + a.string() + "\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("{\"seq\":2,\"orig\":\"" + b.string() + "\""), std::string::npos) << manifest;
  EXPECT_EQ(vltest::read_file(a), "original a\nwritten by pid 900\nwritten by pid 900\n");
  std::fclose(out);
}
