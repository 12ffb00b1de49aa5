// Live definitions: readers on several threads while the writer swaps whole generations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/definitions/live_definitions.h"
#include "engine/definitions/tests/signing.h"

namespace vl::definitions {
namespace {

using testing::hash_text;

// Generation g: version g, allow = hashes of g*1000 .. g*1000+g, block = hash of g*1000+999.
HashSet allow_of(unsigned g) {
  HashSet s;
  for (unsigned i = 0; i <= g % 50; ++i) s.insert(hash_text(g * 1000 + i));
  return s;
}
HashSet block_of(unsigned g) { return HashSet{hash_text(g * 1000 + 999)}; }

TEST(LiveDefinitions, StartsEmptyAtVersionZero) {
  LiveDefinitions live;
  auto n = live.counts();
  EXPECT_EQ(n.version, 0u);
  EXPECT_EQ(n.allow, 0u);
  EXPECT_EQ(n.block, 0u);
  EXPECT_FALSE(live.allows(hash_text(1)));
  EXPECT_FALSE(live.blocks(hash_text(1)));
}

TEST(LiveDefinitions, ReplaceSwapsAllThreeFields) {
  LiveDefinitions live(1, allow_of(1), block_of(1));
  EXPECT_TRUE(live.allows(hash_text(1000)));
  EXPECT_TRUE(live.blocks(hash_text(1999)));
  Definitions d;
  d.version = 2;
  d.allow = allow_of(2);
  d.block = block_of(2);
  live.replace(std::move(d));
  EXPECT_EQ(live.version(), 2u);
  EXPECT_FALSE(live.allows(hash_text(1000)));
  EXPECT_TRUE(live.allows(hash_text(2002)));
  EXPECT_TRUE(live.blocks(hash_text(2999)));
  EXPECT_FALSE(live.blocks(hash_text(1999)));
}

TEST(LiveDefinitions, ReadersSeeWholeGenerationsWhileTheWriterSwaps) {
  auto live = std::make_shared<LiveDefinitions>(1, allow_of(1), block_of(1));
  constexpr unsigned kLast = 300;
  // The sets and the texts the readers look for are built before the threads start, so the
  // writer only swaps and the readers hold the lock only for look-ups.
  std::vector<std::pair<HashSet, HashSet>> gens(kLast + 1);
  std::vector<std::string> last_allow(kLast + 1), only_block(kLast + 1);
  for (unsigned g = 1; g <= kLast; ++g) {
    if (g >= 2) gens[g] = {allow_of(g), block_of(g)};
    last_allow[g] = hash_text(g * 1000 + g % 50);
    only_block[g] = hash_text(g * 1000 + 999);
  }

  std::atomic<bool> done{false};
  std::atomic<unsigned> mixtures{0}, backwards{0};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::uint64_t last = 0;
      std::uint64_t n = 0;
      while (!done.load(std::memory_order_acquire) || n < 100) {
        bool whole = live->read([&](std::uint64_t v, const HashSet& allow, const HashSet& block) {
          unsigned g = unsigned(v);
          return g >= 1 && g <= kLast && allow.size() == g % 50 + 1 && allow.count(last_allow[g]) == 1 &&
                 block.size() == 1 && block.count(only_block[g]) == 1;
        });
        if (!whole) mixtures.fetch_add(1);
        std::uint64_t v = live->version();
        if (v < last) backwards.fetch_add(1);
        last = v;
        if (t % 2 == 0 && !live->blocks(only_block[v])) {
          // Only a newer generation may have replaced it meanwhile.
          if (live->version() == v) mixtures.fetch_add(1);
        }
        (void)live->counts();
        ++n;
      }
      reads.fetch_add(n);
    });
  }
  for (unsigned g = 2; g <= kLast; ++g) {
    live->replace(g, std::move(gens[g].first), std::move(gens[g].second));
    if (g % 16 == 0) std::this_thread::yield();
  }
  done.store(true, std::memory_order_release);
  for (auto& r : readers) r.join();
  EXPECT_EQ(mixtures.load(), 0u);
  EXPECT_EQ(backwards.load(), 0u);
  EXPECT_GE(reads.load(), 400u);
  EXPECT_EQ(live->version(), kLast);
  EXPECT_EQ(live->counts().allow, kLast % 50 + 1);
}

}  // namespace
}  // namespace vl::definitions
