// The vectors kept on disk during a scan give the same choice as the in-memory cap.
#include <gtest/gtest.h>

#include "common/testing/test_temp_dir.h"
#include "engine/scan/scan_tree.h"
#include "reports/scan/vector_spill.h"

using namespace vl::reports;

// Generates vectors in ten mixes of counts, cap and arrival order, adds each to a spill on disk
// and to a plain list, and requires select to return exactly what cap_vectors picks from that
// list, in the same order.
TEST(VectorSpill, ChoosesWhatTheCapChoosesFromTheFile) {
  struct Case {
    std::size_t allow, other, max;
    int pattern;  // 0: interleaved, 1: others first, 2: allow first
  } cases[] = {{1000, 10, 100, 0}, {0, 150, 100, 0}, {5, 5, 10, 0}, {5, 5, 20, 1}, {300, 0, 7, 0},
               {3, 200, 0, 2},    {90, 30, 100, 2}, {0, 0, 5, 0},  {1, 1, 1, 0}, {64, 3, 9, 1}};
  for (const auto& c : cases) {
    vl::testing::TempDir dir;
    auto spill = VectorSpill::create(dir.path());
    ASSERT_TRUE(spill.ok()) << spill.error();
    std::vector<ScanVector> all;
    std::size_t a = 0, o = 0;
    while (a < c.allow || o < c.other) {
      // With pattern 0, positions 0, 3, 6 and so on take a non-allow vector while some remain;
      // when one kind runs out, the other fills the rest.
      bool take_allow = c.pattern == 2 ? a < c.allow : c.pattern == 1 ? o >= c.other : (a + o) % 3 != 0 || o >= c.other;
      if (a >= c.allow) take_allow = false;
      // The position makes each hash unique and varies the record length: hashes have 65 to 68
      // characters and texts 8 to 32, so a wrong offset or skip would show as a mismatch.
      const std::size_t n = a + o;
      ScanVector v{std::string(64, char('a' + n % 26)) + std::to_string(n),
                   take_allow ? "allow" : (n % 2 ? "block" : "arbitrate"),
                   std::string(n % 7 * 4, 'Q') + "AACAPw=="};
      take_allow ? ++a : ++o;
      (*spill)->add(v.sha256, v.verdict, v.f32le_b64);
      all.push_back(std::move(v));
    }
    EXPECT_EQ((*spill)->available(), all.size());
    EXPECT_EQ((*spill)->select(c.max), vl::scan::cap_vectors(all, c.max))
        << c.allow << " " << c.other << " " << c.max << " " << c.pattern;
    EXPECT_FALSE((*spill)->write_failed());
    spill->reset();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // both files are gone
  }
}
