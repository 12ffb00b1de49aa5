#pragma once
// A tiny tree model over the full 2381-value feature vector, for tests of the engine's callers:
// tree 0 splits feature `f` at `t` (at or below: leaf -2, above: leaf 2), tree 1 is a constant.
#include <cstdint>
#include <string>

namespace vl::testing {

inline std::string model_text(std::uint32_t f = 0, const char* t = "0.5", const char* constant = "0") {
  return std::string("tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\n") +
         "max_feature_idx=2380\nobjective=binary sigmoid:1\n\n" + "Tree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=" +
         std::to_string(f) + "\nthreshold=" + t +
         "\ndecision_type=2\nleft_child=-1\nright_child=-2\nleaf_value=-2 2\nshrinkage=1\n\n" +
         "Tree=1\nnum_leaves=1\nleaf_value=" + constant + "\n\nend of trees\n";
}

}  // namespace vl::testing
