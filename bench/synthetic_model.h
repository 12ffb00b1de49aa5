#pragma once
// A synthetic tree model over the 2381 features for benchmarks, shaped like a trained one, in the
// LightGBM text format, and feature vectors that its thresholds were cut for.
//
// Trees grow leaf-wise as the trainer grows them: the leaf with the largest gain (its share of
// the rows times how mixed they still are) is split next, until a tree has `max_leaves` leaves or
// no leaf is worth splitting. Splits are uneven: a share of up to half the rows is cut off, and
// one split in five leaves one side pure, which then stays a leaf however many rows it holds. So
// trees are lopsided as trained ones are: many rows end in shallow leaves, and the mixed rest
// is split on and on into long, thin branches. With 2048 leaves at most a tree has about 1650
// leaves, its deepest leaf at depth 26, its leaves at depth 15 on average, and a vector walks
// about 8 steps. Split features are drawn unevenly (a few hundred features carry most splits,
// and a feature is often split again below itself). Every threshold is the value that sends the
// node's share of the rows to the left for vectors whose features are independent and uniform in
// [0, 1) (synthetic_vectors), so a vector's walk ends in a leaf with the probability of that
// leaf's share of the rows, as when a trained model scores data like its training data.
// Numeric splits only; decision types 2 (default left) and 10 (missing values, default left).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vl::bench {

inline constexpr int kSyntheticFeatures = 2381;

namespace synthetic_detail {

template <class V>
void append_list(std::string& s, const char* key, const V& v, const char* element_format) {
  s += key;
  s += '=';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    s += fmt::format(fmt::runtime(element_format), v[i]);
  }
  s += '\n';
}

// The range of one feature that the rows reaching a leaf still span.
struct Bound {
  std::uint32_t feature;
  double lo, hi;
};

struct Leaf {
  std::int32_t parent;  // internal node, -1 for the root
  int side;             // 0 left child of the parent, 1 right
  int depth;
  double rows;    // share of the training rows
  double mixing;  // how much gain is left in the rows (1 at the root)
  std::vector<Bound> bounds;
};

}  // namespace synthetic_detail

inline std::string synthetic_model(int trees, int max_leaves, unsigned seed) {
  using namespace synthetic_detail;
  constexpr double kRows = 600000, kMinLeafRows = 50;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Feature popularity: feature order shuffled once, then drawn with density falling as x^-2/3.
  std::vector<std::uint32_t> by_importance(kSyntheticFeatures);
  std::iota(by_importance.begin(), by_importance.end(), 0u);
  std::shuffle(by_importance.begin(), by_importance.end(), rng);
  auto pick_feature = [&] {
    return by_importance[std::size_t(double(kSyntheticFeatures) * std::pow(unit(rng), 3.0)) % kSyntheticFeatures];
  };

  std::string s =
      "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=2380\n"
      "objective=binary sigmoid:1\nfeature_names=";
  for (int f = 0; f < kSyntheticFeatures; ++f) s += fmt::format("{}Column_{}", f ? " " : "", f);
  s += "\nfeature_infos=";
  for (int f = 0; f < kSyntheticFeatures; ++f) s += f ? " [0:1]" : "[0:1]";
  s += "\ntree_sizes=\n\n";

  for (int t = 0; t < trees; ++t) {
    std::vector<Leaf> leaves{{-1, 0, 0, 1.0, 1.0, {}}};
    std::priority_queue<std::pair<double, std::int32_t>> best;  // (gain, leaf)
    best.emplace(1.0, 0);
    std::vector<std::int32_t> left, right;
    std::vector<std::uint32_t> feature;
    std::vector<double> threshold, gain, internal_value, internal_weight;
    std::vector<int> decision, internal_count;
    while (int(leaves.size()) < max_leaves && !best.empty()) {
      const auto [g, pick] = best.top();
      best.pop();
      Leaf& l = leaves[std::size_t(pick)];
      if (l.mixing <= 0 || l.rows * kRows < 2 * kMinLeafRows) continue;
      // The share cut off, never below the smallest leaf; on the left or on the right.
      const double cut = std::max(0.5 * unit(rng), kMinLeafRows / (l.rows * kRows));
      const double left_share = rng() % 2 ? cut : 1.0 - cut;
      // The threshold that sends left_share of the rows at this leaf to the left.
      const std::uint32_t f = pick_feature();
      auto b = std::find_if(l.bounds.begin(), l.bounds.end(), [&](const Bound& x) { return x.feature == f; });
      if (b == l.bounds.end()) b = l.bounds.insert(l.bounds.end(), Bound{f, 0.0, 1.0});
      const double th = b->lo + (b->hi - b->lo) * left_share;

      const std::int32_t node = std::int32_t(left.size());
      if (l.parent >= 0) (l.side ? right : left)[std::size_t(l.parent)] = node;
      const std::int32_t new_leaf = std::int32_t(leaves.size());
      left.push_back(~pick);
      right.push_back(~new_leaf);
      feature.push_back(f);
      threshold.push_back(th);
      decision.push_back(rng() % 8 == 0 ? 10 : 2);
      gain.push_back(g * 1000);
      internal_value.push_back((unit(rng) - 0.5) * 0.1);
      internal_weight.push_back(l.rows * kRows * 0.25);
      internal_count.push_back(int(l.rows * kRows));

      // Left keeps the leaf's number, right takes the next one. Both sides keep most of the
      // mixing, except that one split in five leaves one side pure: it is never split again.
      double left_mixing = l.mixing * (0.9 + 0.1 * unit(rng));
      double right_mixing = l.mixing * (0.9 + 0.1 * unit(rng));
      if (rng() % 5 == 0) (rng() % 2 ? left_mixing : right_mixing) = 0;
      Leaf r{node, 1, l.depth + 1, l.rows * (1 - left_share), right_mixing, l.bounds};
      r.bounds[std::size_t(b - l.bounds.begin())].lo = th;
      b->hi = th;
      l.parent = node;
      l.side = 0;
      l.depth += 1;
      l.rows *= left_share;
      l.mixing = left_mixing;
      best.emplace(l.rows * l.mixing, pick);
      best.emplace(r.rows * r.mixing, new_leaf);
      leaves.push_back(std::move(r));
    }
    std::vector<double> leaf_value(leaves.size()), leaf_weight(leaves.size());
    std::vector<int> leaf_count(leaves.size());
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      leaf_value[i] = (unit(rng) - 0.5) * 0.02;
      leaf_weight[i] = leaves[i].rows * kRows * 0.25;
      leaf_count[i] = int(leaves[i].rows * kRows);
    }
    s += fmt::format("Tree={}\nnum_leaves={}\nnum_cat=0\n", t, leaves.size());
    append_list(s, "split_feature", feature, "{}");
    append_list(s, "split_gain", gain, "{:.9g}");
    append_list(s, "threshold", threshold, "{:.17g}");
    append_list(s, "decision_type", decision, "{}");
    append_list(s, "left_child", left, "{}");
    append_list(s, "right_child", right, "{}");
    append_list(s, "leaf_value", leaf_value, "{:.17g}");
    append_list(s, "leaf_weight", leaf_weight, "{:.9g}");
    append_list(s, "leaf_count", leaf_count, "{}");
    append_list(s, "internal_value", internal_value, "{:.9g}");
    append_list(s, "internal_weight", internal_weight, "{:.9g}");
    append_list(s, "internal_count", internal_count, "{}");
    s += "is_linear=0\nshrinkage=0.05\n\n\n";
  }
  s += "end of trees\n\nfeature_importances:\n\nparameters:\n[boosting: gbdt]\n[objective: binary]\n"
       "end of parameters\n\npandas_categorical:null\n";
  return s;
}

// Feature vectors of the distribution the thresholds were cut for: independent, uniform in [0, 1).
inline std::vector<std::vector<float>> synthetic_vectors(std::size_t count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> out(count, std::vector<float>(kSyntheticFeatures));
  for (auto& v : out)
    for (auto& x : v) x = unit(rng);
  return out;
}

}  // namespace vl::bench
