// Tree model: load and scoring speed on a synthetic model of published size (1000 trees of up to
// 2048 leaves and depth up to 15 over 2381 features), generated here in memory.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/model/lgbm.h"

namespace {

constexpr int kTrees = 1000;
constexpr int kLeaves = 2048;
constexpr int kMaxDepth = 15;
constexpr int kFeatures = 2381;

template <class V>
void append_list(std::string& s, const char* key, const V& v, const char* fmtspec) {
  s += key;
  s += '=';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    s += fmt::format(fmt::runtime(fmtspec), v[i]);
  }
  s += '\n';
}

// Leaf-wise growth as the trainer does it: split a random leaf above the depth cap until the
// tree has kLeaves leaves, numbering internal nodes in split order.
std::string make_model_text() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::string s =
      "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=2380\n"
      "objective=binary sigmoid:1\nfeature_names=";
  for (int f = 0; f < kFeatures; ++f) s += fmt::format("{}Column_{}", f ? " " : "", f);
  s += "\nfeature_infos=";
  for (int f = 0; f < kFeatures; ++f) s += f ? " [0:1]" : "[0:1]";
  s += "\ntree_sizes=\n\n";
  for (int t = 0; t < kTrees; ++t) {
    struct Leaf {
      std::int32_t parent;
      int side;
      int depth;
    };
    std::vector<Leaf> leaves{{-1, 0, 0}};
    std::vector<std::int32_t> left, right;
    std::vector<std::uint32_t> feature;
    std::vector<double> threshold, gain, ivalue;
    std::vector<int> decision, icount;
    while (int(leaves.size()) < kLeaves) {
      std::size_t pick = rng() % leaves.size();
      for (int tries = 0; leaves[pick].depth >= kMaxDepth && tries < 64; ++tries) pick = rng() % leaves.size();
      if (leaves[pick].depth >= kMaxDepth) break;
      const std::int32_t node = std::int32_t(left.size());
      Leaf& l = leaves[pick];
      if (l.parent >= 0) (l.side ? right : left)[std::size_t(l.parent)] = node;
      left.push_back(~std::int32_t(pick));
      right.push_back(~std::int32_t(leaves.size()));
      const int depth = l.depth + 1;
      l = {node, 0, depth};
      leaves.push_back({node, 1, depth});
      feature.push_back(std::uint32_t(rng() % kFeatures));
      threshold.push_back(unit(rng));
      decision.push_back(rng() % 4 == 0 ? 10 : 2);
      gain.push_back(unit(rng) * 100);
      ivalue.push_back(unit(rng) - 0.5);
      icount.push_back(int(rng() % 100000));
    }
    std::vector<double> leaf_value(leaves.size()), leaf_weight(leaves.size());
    std::vector<int> leaf_count(leaves.size());
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      leaf_value[i] = (unit(rng) - 0.5) * 0.02;
      leaf_weight[i] = unit(rng) * 50;
      leaf_count[i] = int(rng() % 10000);
    }
    s += fmt::format("Tree={}\nnum_leaves={}\nnum_cat=0\n", t, leaves.size());
    append_list(s, "split_feature", feature, "{}");
    append_list(s, "split_gain", gain, "{:.9g}");
    append_list(s, "threshold", threshold, "{:.17g}");
    append_list(s, "decision_type", decision, "{}");
    append_list(s, "left_child", left, "{}");
    append_list(s, "right_child", right, "{}");
    append_list(s, "leaf_value", leaf_value, "{:.17g}");
    append_list(s, "leaf_weight", leaf_weight, "{:.17g}");
    append_list(s, "leaf_count", leaf_count, "{}");
    append_list(s, "internal_value", ivalue, "{:.9g}");
    append_list(s, "internal_weight", gain, "{:.9g}");
    append_list(s, "internal_count", icount, "{}");
    s += "is_linear=0\nshrinkage=0.05\n\n\n";
  }
  s += "end of trees\n\nfeature_importances:\n\nparameters:\n[boosting: gbdt]\n[objective: binary]\n"
       "end of parameters\n\npandas_categorical:null\n";
  return s;
}

const std::string& model_text() {
  static const std::string text = make_model_text();
  return text;
}

const vl::LgbmModel& model() {
  static const vl::LgbmModel m = [] {
    auto r = vl::lgbm_parse(model_text());
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
  }();
  return m;
}

std::vector<std::vector<float>> vectors(std::size_t count) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> out(count, std::vector<float>(kFeatures));
  for (auto& v : out)
    for (auto& x : v) x = unit(rng);
  return out;
}

void BM_LgbmLoad(benchmark::State& state) {
  const std::string& text = model_text();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto m = vl::lgbm_parse(text);
    if (!m) state.SkipWithError(m.error().text().c_str());
    bytes = m ? m->memory_bytes() : 0;
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
  state.counters["text_MB"] = double(text.size()) / 1e6;
  state.counters["model_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_LgbmLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

// Scoring over many different vectors (the usual case: every file differs).
void BM_LgbmPredict(benchmark::State& state) {
  const vl::LgbmModel& m = model();
  const auto xs = vectors(256);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vl::lgbm_predict(m, xs[i]));
    i = (i + 1) % xs.size();
  }
  state.counters["trees"] = double(m.trees().size());
}
BENCHMARK(BM_LgbmPredict)->Unit(benchmark::kMicrosecond);

// The same vector again and again (its paths stay in cache).
void BM_LgbmPredictSameVector(benchmark::State& state) {
  const vl::LgbmModel& m = model();
  const auto xs = vectors(1);
  for (auto _ : state) benchmark::DoNotOptimize(vl::lgbm_predict(m, xs[0]));
}
BENCHMARK(BM_LgbmPredictSameVector)->Unit(benchmark::kMicrosecond);

}  // namespace
