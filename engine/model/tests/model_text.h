#pragma once
// Small model texts for the tests, and the bit pattern of a number.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/lgbm.h"

namespace vl::model::testing {

// The bits of a double, to compare numbers bit for bit.
inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

inline const char* kHeader = "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\n"
                             "max_feature_idx=3\nobjective=binary sigmoid:1\nfeature_names=a b c d\n\n";

// A three-leaf tree: node 0 splits feature 0 at 0.5 (left to node 1, right to leaf 0), node 1
// splits feature 1 at 1.5 (left leaf 1, right leaf 2).
inline std::string tree3(const std::string& label = "0", const std::string& leaves = "0.25 0.5 1") {
  return "Tree=" + label +
         "\nnum_leaves=3\nnum_cat=0\nsplit_feature=0 1\nsplit_gain=1 2\nthreshold=0.5 1.5\n"
         "decision_type=2 2\nleft_child=1 -2\nright_child=-1 -3\nleaf_value=" +
         leaves + "\nleaf_weight=1 1 1\nleaf_count=1 1 1\ninternal_value=0 0\ninternal_weight=1 1\n"
                  "internal_count=2 2\nis_linear=0\nshrinkage=1\n\n";
}

// The model text of the trees (written in full, so that they read back the same).
inline std::string tree_text(const std::string& label, const vl::model::LgbmTree& t) {
  auto join = [](const auto& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s += ' ';
      if constexpr (std::is_same_v<std::decay_t<decltype(v[i])>, std::uint8_t>)
        s += std::to_string(unsigned(v[i]));
      else
        s += fmt::format("{}", v[i]);
    }
    return s;
  };
  return fmt::format(
      "Tree={}\nnum_leaves={}\nnum_cat=0\nsplit_feature={}\nthreshold={}\ndecision_type={}\nleft_child={}\n"
      "right_child={}\nleaf_value={}\nshrinkage=1\n\n",
      label, t.leaf_value.size(), join(t.split_feature), join(t.threshold), join(t.decision_type),
      join(t.left_child), join(t.right_child), join(t.leaf_value));
}

// Whether two trees hold the same lists, 64-bit values compared by their bits (so that NaN
// thresholds compare too).
inline bool same_tree(const vl::model::LgbmTree& a, const vl::model::LgbmTree& b) {
  auto same_bits = [](const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](double u, double v) {
             return std::bit_cast<std::uint64_t>(u) == std::bit_cast<std::uint64_t>(v);
           });
  };
  return a.split_feature == b.split_feature && same_bits(a.threshold, b.threshold) &&
         a.decision_type == b.decision_type && a.left_child == b.left_child && a.right_child == b.right_child &&
         same_bits(a.leaf_value, b.leaf_value);
}

inline std::string model_text(const std::vector<vl::model::LgbmTree>& trees, const std::string& header = kHeader) {
  std::string s = header;
  for (std::size_t i = 0; i < trees.size(); ++i) s += tree_text(std::to_string(i), trees[i]);
  s += "end of trees\n\nparameters:\n[boosting: gbdt]\nend of parameters\n";
  return s;
}

}  // namespace vl::model::testing
