#pragma once
// A synthetic tree model over the 2381 features for benchmarks: `trees` complete trees of
// `depth` levels with random splits, in the LightGBM text format.
#include <fmt/format.h>

#include <random>
#include <string>

namespace vl::bench {

inline std::string synthetic_model(int trees, int depth, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> feature(0, 2380);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::string s =
      "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=2380\n"
      "objective=binary sigmoid:1\n\n";
  const int internal = (1 << depth) - 1;
  for (int t = 0; t < trees; ++t) {
    std::string sf, th, dt, lc, rc, lv;
    for (int i = 0; i < internal; ++i) {
      const char* sep = i ? " " : "";
      sf += fmt::format("{}{}", sep, feature(rng));
      th += fmt::format("{}{:.6f}", sep, unit(rng) * 0.01);
      dt += fmt::format("{}2", sep);
      int l = 2 * i + 1, r = 2 * i + 2;
      lc += fmt::format("{}{}", sep, l < internal ? l : ~(l - internal));
      rc += fmt::format("{}{}", sep, r < internal ? r : ~(r - internal));
    }
    for (int i = 0; i <= internal; ++i) lv += fmt::format("{}{:.6f}", i ? " " : "", (unit(rng) - 0.5) * 0.01);
    s += fmt::format("Tree={}\nnum_leaves={}\nsplit_feature={}\nthreshold={}\ndecision_type={}\nleft_child={}\n"
                     "right_child={}\nleaf_value={}\nshrinkage=1\n\n",
                     t, internal + 1, sf, th, dt, lc, rc, lv);
  }
  return s + "end of trees\n";
}

}  // namespace vl::bench
