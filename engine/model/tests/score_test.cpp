// Scoring: missing values, exact scores, out-of-vector features, the flat walk against the
// reference walk, and no allocation per prediction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/model/tests/model_text.h"
#include "common/detmath.h"
#include "engine/model/lgbm.h"

// Counting replacement of the global allocation functions (malloc and free underneath).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vl::model::testing::kHeader;
using vl::model::testing::tree3;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using vl::model::testing::bits;

vl::model::LgbmModel load(const std::string& text) {
  auto m = vl::model::lgbm_parse(text);
  EXPECT_TRUE(m.ok()) << m.error().text();
  return std::move(*m);
}

// One split on feature 0: left leaf 1.0, right leaf 2.0.
std::string stump(unsigned decision, const std::string& threshold, unsigned feature = 0) {
  return "max_feature_idx=3\nobjective=binary\nTree=0\nnum_leaves=2\nsplit_feature=" + std::to_string(feature) +
         "\nthreshold=" + threshold + "\ndecision_type=" + std::to_string(decision) +
         "\nleft_child=-1\nright_child=-2\nleaf_value=1 2\n";
}

struct MissingCase {
  unsigned decision;
  const char* threshold;
  double value;
  char side;  // 'L' or 'R'
};

TEST(LgbmScore, MissingValueTruthTable) {
  const MissingCase cases[] = {
      // missing type 0 (none): NaN is treated as zero, the default flag is not used.
      {0, "0.5", kNaN, 'L'}, {0, "0", kNaN, 'L'}, {0, "-0", kNaN, 'L'}, {0, "-0.5", kNaN, 'R'},
      {2, "-0.5", kNaN, 'R'}, {2, "0.5", kNaN, 'L'}, {0, "nan", kNaN, 'R'}, {0, "nan", 0.3, 'R'},
      {0, "0.5", 0.5, 'L'}, {0, "0.5", 0.50000000000000011, 'R'}, {0, "0.5", -kInf, 'L'}, {0, "0.5", kInf, 'R'},
      {0, "0.5", 1e-35, 'L'}, {0, "-0.5", 0.0, 'R'}, {0, "inf", 1e308, 'L'},
      // missing type 3 behaves as 0; bits 4-7 are ignored.
      {12, "0.5", kNaN, 'L'}, {12, "-0.5", kNaN, 'R'}, {14, "-0.5", kNaN, 'R'}, {0xF0, "-0.5", kNaN, 'R'},
      {0xF2 | 8, "-0.5", kNaN, 'L'},
      // missing type 1 (zero): NaN and |v| <= 1e-35 take the default direction.
      {4, "0.5", kNaN, 'R'}, {6, "-0.5", kNaN, 'L'}, {4, "0.5", 0.0, 'R'}, {4, "0.5", -0.0, 'R'},
      {6, "-0.5", 0.0, 'L'}, {4, "0.5", 1e-35, 'R'}, {4, "0.5", -1e-35, 'R'}, {6, "-0.5", 1e-35, 'L'},
      {4, "0.5", 1.1e-35, 'L'}, {6, "-0.5", 1.1e-35, 'R'}, {4, "0.5", -1.1e-35, 'L'}, {4, "0.5", 0.2, 'L'},
      {6, "-0.5", -0.2, 'R'}, {6, "0.5", 0.5, 'L'},
      // missing type 2 (NaN): NaN takes the default direction, zero is compared.
      {8, "0.5", kNaN, 'R'}, {10, "-0.5", kNaN, 'L'}, {8, "0.5", 0.0, 'L'}, {10, "-0.5", 0.0, 'R'},
      {8, "0.5", 1e-35, 'L'}, {10, "0.5", 0.5, 'L'}, {10, "0.5", 0.6, 'R'},
  };
  for (const auto& c : cases) {
    const auto m = load(stump(c.decision, c.threshold));
    const std::vector<double> v{c.value, 0, 0, 0};
    const double want = c.side == 'L' ? 1.0 : 2.0;
    const std::string what = std::to_string(c.decision) + " " + c.threshold + " " + std::to_string(c.value);
    EXPECT_EQ(vl::model::lgbm_raw_score(m, v), want) << what;
    EXPECT_EQ(vl::model::tree_value(m.trees()[0], v), want) << what;
    // The same through the 32-bit entry point when the value is a float.
    if (std::isnan(c.value) || double(float(c.value)) == c.value) {
      const std::vector<float> f{float(c.value), 0, 0, 0};
      EXPECT_EQ(bits(vl::model::lgbm_predict(m, f)), bits(1.0 / (vl::detmath::exp(-want) + 1.0))) << what;
    }
  }
}

TEST(LgbmScore, WidenedFloatIsNotTheZeroThreshold) {
  // The float nearest 1e-35 widens to 1.0000000180025095e-35, above the 64-bit 1e-35: compared.
  const auto m = load(stump(4, "0.5"));
  const double left = 1.0 / (vl::detmath::exp(-1.0) + 1.0), right = 1.0 / (vl::detmath::exp(-2.0) + 1.0);
  EXPECT_EQ(vl::model::lgbm_predict(m, std::vector<float>{1e-35f, 0, 0, 0}), left);
  EXPECT_EQ(vl::model::lgbm_predict(m, std::vector<float>{std::nextafter(1e-35f, 0.0f), 0, 0, 0}), right);
  EXPECT_EQ(vl::model::lgbm_predict(m, std::vector<float>{-std::nextafter(1e-35f, 0.0f), 0, 0, 0}), right);
}

TEST(LgbmScore, FloatValuesAgainstThresholdsNoFloatHolds) {
  // 32-bit values are compared with 64-bit thresholds exactly, whatever the scorer stores.
  const float fmax = std::numeric_limits<float>::max(), finf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* threshold;
    float value;
    char side;
  } cases[] = {
      {"0.1", 0.1f, 'R'},  // 0.1f is 0.100000001490116...
      {"0.10000000149011612", 0.1f, 'L'},
      {"0.1000000014901161", 0.1f, 'R'},
      {"0.10000000149011613", 0.1f, 'L'},
      {"1e39", fmax, 'L'},
      {"1e39", finf, 'R'},
      {"-1e39", -fmax, 'R'},
      {"-1e39", -finf, 'L'},
      {"1e-50", 0.0f, 'L'},
      {"1e-50", tiny, 'R'},
      {"-1e-50", -0.0f, 'R'},
      {"-1e-50", -tiny, 'L'},
      {"inf", finf, 'L'},
      {"-inf", -finf, 'L'},
      {"-inf", -fmax, 'R'},
      {"0", -0.0f, 'L'},
      {"-0", 0.0f, 'L'},
  };
  for (const auto& c : cases) {
    const auto m = load(stump(2, c.threshold));
    const double want = c.side == 'L' ? 1.0 : 2.0;
    EXPECT_EQ(vl::model::lgbm_predict(m, std::vector<float>{c.value, 0, 0, 0}), 1.0 / (vl::detmath::exp(-want) + 1.0))
        << c.threshold << " " << c.value;
    EXPECT_EQ(vl::model::lgbm_raw_score(m, std::vector<double>{c.value, 0, 0, 0}), want) << c.threshold;
  }
}

TEST(LgbmScore, ExactScores) {
  const std::vector<float> x{0.2f, 1.0f, 0, 0};
  // tree3: x0 <= 0.5 -> node 1; x1 <= 1.5 -> leaf 1.
  auto m = load(std::string(kHeader) + tree3("0", "0.25 0.5 1") + tree3("1", "4 -0.5 8"));
  EXPECT_EQ(vl::model::lgbm_raw_score(m, std::vector<double>{0.2, 1.0, 0, 0}), 0.0);
  EXPECT_EQ(vl::model::lgbm_predict(m, x), 0.5);
  EXPECT_EQ(vl::model::lgbm_raw_score(m, std::vector<double>{0.7, 1.0, 0, 0}), 4.25);  // leaf 0 twice
  EXPECT_EQ(vl::model::lgbm_raw_score(m, std::vector<double>{0.2, 2.0, 0, 0}), 9.0);   // leaf 2 twice

  // Far beyond the sigmoid's range the result is exactly 1 or 0.
  m = load(std::string(kHeader) + tree3("0", "800 800 800"));
  EXPECT_EQ(vl::model::lgbm_predict(m, x), 1.0);
  m = load(std::string(kHeader) + tree3("0", "-800 -800 -800"));
  EXPECT_EQ(vl::model::lgbm_predict(m, x), 0.0);
  m = load("max_feature_idx=3\nobjective=binary sigmoid:2\n" + tree3("0", "400 400 400"));
  EXPECT_EQ(vl::model::lgbm_predict(m, x), 1.0);

  // Sigmoid 0: every vector scores exactly 0.5.
  m = load("max_feature_idx=3\nobjective=binary sigmoid:0\n" + tree3("0", "3.25 -7 11"));
  for (const auto& v : {x, std::vector<float>{0.9f, 0, 0, 0}, std::vector<float>{0.1f, 9, 0, 0}})
    EXPECT_EQ(vl::model::lgbm_predict(m, v), 0.5);

  // Trees that all give 0.0: -0.0 + 0.0 + 0.0 is +0.0, and the probability 0.5.
  m = load(std::string(kHeader) + tree3("0", "0 0 0") + tree3("1", "0 0 0"));
  const double r = vl::model::lgbm_raw_score(m, std::vector<double>{0, 0, 0, 0});
  EXPECT_EQ(bits(r), bits(0.0));
  EXPECT_EQ(vl::model::lgbm_predict(m, x), 0.5);

  // A single-leaf tree adds its value to every score.
  m = load(std::string(kHeader) + tree3("0") + "Tree=1\nnum_leaves=1\nleaf_value=0.125\n\n");
  EXPECT_EQ(vl::model::lgbm_raw_score(m, std::vector<double>{0.2, 1.0, 0, 0}), 0.625);
  EXPECT_EQ(vl::model::lgbm_raw_score(m, std::vector<double>{0.7, 1.0, 0, 0}), 0.375);

  // raw 1: 1 / (1 + e^-1) = 0.7310585786300049 (the same bits on every target).
  m = load(std::string(kHeader) + tree3("0", "1 1 1"));
  EXPECT_EQ(bits(vl::model::lgbm_predict(m, x)), 0x3FE764D4F5D5A2BDULL);
  EXPECT_NEAR(vl::model::lgbm_predict(m, x), 0.7310585786300049, 1.2e-16);
}

TEST(LgbmScore, FeatureBeyondTheVectorIsMissing) {
  // The split reads feature 3; vectors of one to three values do not hold it.
  struct Case {
    unsigned decision;
    const char* threshold;
    char side;
  } cases[] = {{0, "0.5", 'L'}, {0, "-0.5", 'R'}, {8, "-0.5", 'R'}, {10, "0.5", 'L'}, {4, "0.5", 'R'}, {6, "0.5", 'L'}};
  for (const auto& c : cases) {
    const auto m = load(stump(c.decision, c.threshold, 3));
    const double want = c.side == 'L' ? 1.0 : 2.0;
    for (std::size_t n = 0; n < 4; ++n) {
      EXPECT_EQ(vl::model::lgbm_raw_score(m, std::vector<double>(n, 100.0)), want) << c.decision << " n=" << n;
      EXPECT_EQ(vl::model::lgbm_predict(m, std::vector<float>(n, 100.0f)), 1.0 / (vl::detmath::exp(-want) + 1.0));
    }
    // With the feature present the value is compared.
    EXPECT_EQ(vl::model::lgbm_raw_score(m, std::vector<double>{0, 0, 0, 100.0}), 2.0);
    EXPECT_EQ(vl::model::lgbm_raw_score(m, std::vector<double>{0, 0, 0, 0.5, 7}), c.threshold[0] == '-' ? 2.0 : 1.0);
  }
}

// Random trees: LightGBM-style growth (split a random leaf), internal nodes renumbered at random
// with the root kept first, random decision bytes, thresholds and values that hit the edges.
// `ordered`: as trained models usually are, no node treats zero as missing and every threshold
// is a number.
vl::model::LgbmTree random_tree(std::mt19937_64& rng, std::size_t leaves, std::uint32_t features, bool ordered = false) {
  vl::model::LgbmTree t;
  if (leaves == 1) {
    t.leaf_value = {std::uniform_real_distribution<double>(-1, 1)(rng)};
    return t;
  }
  const std::size_t n = leaves - 1;
  // parent link of every leaf: (node, side)
  std::vector<std::pair<std::int64_t, int>> leaf_parent{{-1, 0}};
  t.left_child.assign(n, 0);
  t.right_child.assign(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t leaf = std::uniform_int_distribution<std::size_t>(0, leaf_parent.size() - 1)(rng);
    const auto [p, side] = leaf_parent[leaf];
    if (p >= 0) (side ? t.right_child : t.left_child)[std::size_t(p)] = std::int32_t(k);
    t.left_child[k] = ~std::int32_t(leaf);
    t.right_child[k] = ~std::int32_t(leaf_parent.size());
    leaf_parent[leaf] = {std::int64_t(k), 0};
    leaf_parent.emplace_back(std::int64_t(k), 1);
  }
  std::vector<std::int32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin() + 1, perm.end(), rng);
  std::vector<std::int32_t> l(n), r(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto map = [&](std::int32_t c) { return c < 0 ? c : perm[std::size_t(c)]; };
    l[std::size_t(perm[k])] = map(t.left_child[k]);
    r[std::size_t(perm[k])] = map(t.right_child[k]);
  }
  t.left_child = l;
  t.right_child = r;
  const double edge[] = {0.0, -0.0, 0.5, -0.5, 1e-35, -1e-35, 1.1e-35, kNaN, kInf, 1.0};
  for (std::size_t k = 0; k < n; ++k) {
    t.split_feature.push_back(std::uniform_int_distribution<std::uint32_t>(0, features - 1)(rng));
    unsigned b = std::uniform_int_distribution<unsigned>(0, 255)(rng) & ~1u;
    if (ordered && ((b >> 2) & 3) == 1) b ^= 3u << 2;  // missing type 2 (NaN) instead of 1 (zero)
    t.decision_type.push_back(std::uint8_t(b));
    double th = rng() % 3 == 0 ? edge[rng() % 10] : std::uniform_real_distribution<double>(-1, 1)(rng);
    if (ordered && std::isnan(th)) th = 0.25;
    t.threshold.push_back(th);
  }
  for (std::size_t k = 0; k < leaves; ++k) t.leaf_value.push_back(std::uniform_real_distribution<double>(-1, 1)(rng));
  return t;
}

// Random trees with every kind of node, then trees as trained models usually have them (no zero
// as missing, no NaN threshold: a vector without NaN is routed by comparisons alone), against
// vectors with and without NaN, whole or too short.
TEST(LgbmScore, FlatWalkMatchesReferenceWalk) {
  for (const bool ordered : {false, true}) {
    std::mt19937_64 rng(2024);
    const std::uint32_t features = 12;
    std::vector<vl::model::LgbmTree> trees;
    for (int i = 0; i < 60; ++i) trees.push_back(random_tree(rng, 1 + rng() % 40, features, ordered));
    const std::string header = "max_feature_idx=11\nobjective=binary sigmoid:0.75\n";
    const auto m = load(vl::model::testing::model_text(trees, header));
    ASSERT_EQ(m.trees().size(), trees.size());
    for (std::size_t i = 0; i < trees.size(); ++i)
      ASSERT_TRUE(vl::model::testing::same_tree(m.trees()[i], trees[i])) << ordered << " " << i;
    const float fedge[] = {0.0f, -0.0f, 0.5f, -0.5f, 1e-35f, 1.1e-35f, std::numeric_limits<float>::quiet_NaN(), 1.0f};
    for (int round = 0; round < 400; ++round) {
      std::vector<float> xf(features);
      for (auto& v : xf) v = rng() % 3 == 0 ? fedge[rng() % 8] : std::uniform_real_distribution<float>(-1, 1)(rng);
      const std::size_t len = round % 4 == 0 ? rng() % features : features;  // some vectors too short
      xf.resize(len);
      const std::vector<double> xd(xf.begin(), xf.end());
      double want = -0.0;
      for (const auto& t : trees) want = want + vl::model::tree_value(t, xd);
      const double got = vl::model::lgbm_raw_score(m, xd);
      ASSERT_EQ(bits(got), bits(want)) << ordered << " " << round;
      ASSERT_EQ(bits(vl::model::lgbm_predict(m, xf)), bits(1.0 / (vl::detmath::exp(want * -0.75) + 1.0)))
          << ordered << " " << round;
    }
  }
}

TEST(LgbmScore, ManyTreesAddUpInFileOrder) {
  // More trees than the scorer keeps leaves for at once, walks of very different lengths, and
  // one-leaf trees among them: the sum must still be taken tree by tree in file order.
  std::mt19937_64 rng(77);
  std::vector<vl::model::LgbmTree> trees;
  for (int i = 0; i < 2600; ++i) trees.push_back(random_tree(rng, rng() % 5 == 0 ? 1 : 2 + rng() % (i % 97 == 0 ? 300 : 6), 8));
  const auto m = load(vl::model::testing::model_text(trees, "max_feature_idx=7\nobjective=binary sigmoid:0.01\n"));
  for (int round = 0; round < 40; ++round) {
    std::vector<float> xf(round % 5 == 0 ? 5 : 8);
    for (auto& v : xf) v = std::uniform_real_distribution<float>(-1, 1)(rng);
    const std::vector<double> xd(xf.begin(), xf.end());
    double want = -0.0;
    for (const auto& t : trees) want = want + vl::model::tree_value(t, xd);
    ASSERT_EQ(bits(vl::model::lgbm_raw_score(m, xd)), bits(want)) << round;
    ASSERT_EQ(bits(vl::model::lgbm_predict(m, xf)), bits(1.0 / (vl::detmath::exp(want * -0.01) + 1.0))) << round;
  }
}

TEST(LgbmScore, PredictDoesNotAllocate) {
  const auto m = load(std::string(kHeader) + tree3("0") + tree3("1") + "Tree=2\nnum_leaves=1\nleaf_value=1\n");
  const std::vector<float> full(2381, 0.25f), short_vec(1, 0.25f);
  const long before = g_allocations.load();
  double s = 0;
  for (int i = 0; i < 100; ++i) s += vl::model::lgbm_predict(m, full) + vl::model::lgbm_predict(m, short_vec);
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_GT(s, 0.0);
}

}  // namespace

namespace {

// A chain of `depth` nodes on feature `feature` whose first children are the chain and whose
// second children are leaves; node 0's both links may point to node 1 (two links to one node).
vl::model::LgbmTree chain_tree(std::mt19937_64& rng, std::size_t depth, std::uint32_t feature, bool shared) {
  vl::model::LgbmTree t;
  const double edge[] = {0.0, -0.0, 0.5, -0.5, 1e-35, -1e-35, 1.1e-35, 4.9e-324, -4.9e-324, kNaN, kInf, -kInf};
  for (std::size_t k = 0; k < depth; ++k) {
    t.split_feature.push_back(feature);
    t.threshold.push_back(edge[rng() % std::size(edge)]);
    t.decision_type.push_back(std::uint8_t(std::uniform_int_distribution<unsigned>(0, 255)(rng) & ~1u));
    const bool chain_left = rng() % 2;
    const std::int32_t inner = k + 1 < depth ? std::int32_t(k + 1) : ~std::int32_t(depth);
    (chain_left ? t.left_child : t.right_child).push_back(inner);
    (chain_left ? t.right_child : t.left_child).push_back(~std::int32_t(k));
  }
  if (shared && depth > 1) t.left_child[0] = t.right_child[0] = 1;
  for (std::size_t k = 0; k <= depth; ++k) t.leaf_value.push_back(std::uniform_real_distribution<double>(-1, 1)(rng));
  return t;
}

}  // namespace

// The scorer's layout against the reference walk, on shapes the layout treats apart: a node
// reached by two links, long chains whose far children lie many lines away, nodes that treat
// zero as missing (they take an extra word), a split feature too large for the layout (the
// model is then walked plainly), a tree too large for links kept in 16 bits, with values on, just
// beside and between the thresholds.
TEST(LgbmScore, LayoutShapesMatchReferenceWalk) {
  struct Shape {
    const char* name;
    std::uint64_t max_feature_idx;
    bool shared;
    bool huge_feature;  // the last chain's last node splits on max_feature_idx
    std::size_t long_chain;
  };
  const Shape shapes[] = {{"plain", 7, false, false, 300},
                          {"shared node", 7, true, false, 300},
                          {"largest feature the layout holds", 65535, false, true, 300},
                          {"feature beyond the layout", 65536, false, true, 300},
                          {"huge feature", (std::uint64_t(1) << 28) + 5, false, true, 300},
                          {"wide links", 7, false, false, 40000}};
  for (const Shape& shape : shapes) {
    std::mt19937_64 rng(99);
    std::vector<vl::model::LgbmTree> trees;
    for (int i = 0; i < 30; ++i) trees.push_back(random_tree(rng, 1 + rng() % 60, 8));
    for (std::size_t depth : {std::size_t(1), std::size_t(2), std::size_t(7), shape.long_chain}) trees.push_back(chain_tree(rng, depth, std::uint32_t(rng() % 8), shape.shared));
    if (shape.huge_feature) trees.back().split_feature.back() = std::uint32_t(shape.max_feature_idx);
    const auto m = load(vl::model::testing::model_text(
        trees, "max_feature_idx=" + std::to_string(shape.max_feature_idx) + "\nobjective=binary sigmoid:0.5\n"));
    ASSERT_EQ(m.trees().size(), trees.size()) << shape.name;
    // The trees read back whole, from the layout or (huge feature) as kept.
    for (std::size_t i = 0; i < trees.size(); ++i)
      ASSERT_TRUE(vl::model::testing::same_tree(m.trees()[i], trees[i])) << shape.name << " " << i;
    // Candidate values: every threshold as a float and its float neighbours, signed zeros,
    // denormals, infinities and NaN.
    std::vector<float> candidates = {0.0f, -0.0f, 1e-35f, -1e-35f, std::nextafter(1e-35f, 1.0f),
                                     std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                                     std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::quiet_NaN()};
    for (const auto& t : trees)
      for (const double th : t.threshold) {
        const float f = static_cast<float>(th);
        candidates.insert(candidates.end(), {f, std::nextafter(f, -INFINITY), std::nextafter(f, INFINITY)});
      }
    for (int round = 0; round < 300; ++round) {
      std::vector<float> xf(8);
      for (auto& v : xf) v = candidates[rng() % candidates.size()];
      if (round % 5 == 0) xf.resize(rng() % 8);  // features beyond the vector are missing
      const std::vector<double> xd(xf.begin(), xf.end());
      double want = -0.0;
      for (const auto& t : trees) want = want + vl::model::tree_value(t, xd);
      // The 64-bit score reads every tree back whole on each call, the 40,000-node chain
      // included: that shape checks it on every tenth round.
      if (shape.long_chain < 10000 || round % 10 == 0) {
        ASSERT_EQ(bits(vl::model::lgbm_raw_score(m, xd)), bits(want)) << shape.name << " " << round;
      }
      ASSERT_EQ(bits(vl::model::lgbm_predict(m, xf)), bits(1.0 / (vl::detmath::exp(want * -0.5) + 1.0)))
          << shape.name << " " << round;
    }
  }
}
