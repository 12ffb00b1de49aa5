// Tree model: load and scoring speed on a synthetic model of published size (1000 trees of up to
// 2048 leaves over 2381 features) shaped like a trained one (synthetic_model.h: lopsided trees,
// thresholds cut for the benchmark's vectors), generated here in memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/synthetic_model.h"
#include "engine/model/lgbm.h"

namespace {

const std::string& model_text() {
  static const std::string text = vl::bench::synthetic_model(1000, 2048, 42);
  return text;
}

const vl::model::LgbmModel& model() {
  static const vl::model::LgbmModel m = [] {
    auto r = vl::model::lgbm_parse(model_text());
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
  }();
  return m;
}

const std::vector<std::vector<float>>& vectors() {
  static const auto xs = vl::bench::synthetic_vectors(256, 7);
  return xs;
}

// The model's shape: leaves per tree, deepest leaf, mean leaf depth, and the steps a walk takes.
void shape_counters(benchmark::State& state) {
  const vl::model::LgbmModel& m = model();
  double leaves = 0, deepest = 0, leaf_depth = 0, steps = 0;
  constexpr std::size_t kWalked = 16;  // vectors whose walks are counted
  for (std::size_t t = 0; t < m.trees().size(); ++t) {
    const vl::model::LgbmTree tree = m.trees()[t];
    std::vector<int> depth(tree.split_feature.size(), 0);
    int max_depth = 0;
    double sum = 0;
    for (std::size_t i = 0; i < depth.size(); ++i)  // parents come before their children
      for (const std::int32_t c : {tree.left_child[i], tree.right_child[i]}) {
        if (c >= 0) {
          depth[std::size_t(c)] = depth[i] + 1;
        } else {
          max_depth = std::max(max_depth, depth[i] + 1);
          sum += depth[i] + 1;
        }
      }
    for (std::size_t v = 0; v < kWalked; ++v)
      for (std::size_t i = 0; i < depth.size();) {
        steps += 1.0 / kWalked;
        const double x = vectors()[v][tree.split_feature[i]];
        const std::int32_t c = x <= tree.threshold[i] ? tree.left_child[i] : tree.right_child[i];
        if (c < 0) break;
        i = std::size_t(c);
      }
    leaves += double(tree.num_leaves());
    deepest += max_depth;
    leaf_depth += sum / double(tree.num_leaves());
  }
  const double n = double(m.trees().size());
  state.counters["trees"] = n;
  state.counters["leaves"] = leaves / n;
  state.counters["deepest"] = deepest / n;
  state.counters["leaf_depth"] = leaf_depth / n;
  state.counters["steps"] = steps / n;
}

void BM_LgbmLoad(benchmark::State& state) {
  const std::string& text = model_text();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto m = vl::model::lgbm_parse(text);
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
  const vl::model::LgbmModel& m = model();
  const auto& xs = vectors();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vl::model::lgbm_predict(m, xs[i]));
    i = (i + 1) % xs.size();
  }
  shape_counters(state);
}
BENCHMARK(BM_LgbmPredict)->Unit(benchmark::kMicrosecond);

// The same vector again and again (its paths stay in cache).
void BM_LgbmPredictSameVector(benchmark::State& state) {
  const vl::model::LgbmModel& m = model();
  const auto& x = vectors()[0];
  for (auto _ : state) benchmark::DoNotOptimize(vl::model::lgbm_predict(m, x));
}
BENCHMARK(BM_LgbmPredictSameVector)->Unit(benchmark::kMicrosecond);

// For comparison: one tree after the other with the reference walk over each tree's six lists.
void BM_LgbmTreeByTree(benchmark::State& state) {
  const vl::model::LgbmModel& m = model();
  std::vector<vl::model::LgbmTree> trees;
  for (std::size_t t = 0; t < m.trees().size(); ++t) trees.push_back(m.trees()[t]);
  std::vector<std::vector<double>> xs;
  for (const auto& v : vectors()) xs.emplace_back(v.begin(), v.end());
  std::size_t i = 0;
  for (auto _ : state) {
    double s = -0.0;
    for (const auto& t : trees) s = s + vl::model::tree_value(t, xs[i]);
    benchmark::DoNotOptimize(s);
    i = (i + 1) % xs.size();
  }
}
BENCHMARK(BM_LgbmTreeByTree)->Unit(benchmark::kMicrosecond);

// The scorer beside the tree-by-tree walk in the same run, each over the same 16 varying vectors
// per timing, so that neither finds only the other's data in the caches (speed_vs_ref =
// tree-by-tree time / scorer time; the times are per 16 vectors).
void BM_LgbmPredictVsTreeByTree(benchmark::State& state) {
  const vl::model::LgbmModel& m = model();
  std::vector<vl::model::LgbmTree> trees;
  for (std::size_t t = 0; t < m.trees().size(); ++t) trees.push_back(m.trees()[t]);
  std::vector<std::vector<double>> wide;
  for (const auto& v : vectors()) wide.emplace_back(v.begin(), v.end());
  std::size_t i = 0;
  vl::bench::paired(
      state,
      [&] {
        for (std::size_t k = 0; k < 16; ++k) {
          double s = -0.0;
          for (const auto& t : trees) s = s + vl::model::tree_value(t, wide[(i + k) % wide.size()]);
          benchmark::DoNotOptimize(s);
        }
      },
      [&] {
        for (std::size_t k = 0; k < 16; ++k)
          benchmark::DoNotOptimize(vl::model::lgbm_predict(m, vectors()[(i + k) % vectors().size()]));
        i = (i + 16) % vectors().size();
      });
}
BENCHMARK(BM_LgbmPredictVsTreeByTree)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
