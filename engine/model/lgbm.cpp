#include "engine/model/lgbm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/model/number.h"
#include "common/detmath.h"
#include "common/file_io.h"
#include "common/text.h"

namespace vl::model {

using lgbm_detail::NumError;
using lgbm_detail::num_error_text;

namespace {

// Per-node routing bits (LgbmModel::flags_).
constexpr std::uint8_t kDefaultLeft = 1;  // decision_type bit 1
constexpr std::uint8_t kZeroMissing = 2;  // missing type 1: NaN and |v| <= 1e-35 take the default
constexpr std::uint8_t kNanLeft = 4;      // where a NaN value goes (missing types 0, 2, 3)

constexpr double kZeroThreshold = 1e-35;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether a value goes right at a node, given its decision byte and threshold (reference form).
bool goes_right(std::uint8_t d, double t, double v) {
  const unsigned m = (d >> 2) & 3;
  const bool default_left = (d & 2) != 0;
  if (std::isnan(v) && m != 2) {
    if (m == 1) return !default_left;
    return !(t >= 0.0);  // NaN is treated as zero; a NaN threshold goes right
  }
  if (m == 1 && std::fabs(v) <= kZeroThreshold) return !default_left;
  if (std::isnan(v)) return !default_left;
  return !(v <= t);
}

std::uint8_t routing_flags(std::uint8_t d, double t) {
  const unsigned m = (d >> 2) & 3;
  const bool default_left = (d & 2) != 0;
  std::uint8_t f = default_left ? kDefaultLeft : 0;
  if (m == 1) f |= kZeroMissing;
  const bool nan_left = (m == 1 || m == 2) ? default_left : (t >= 0.0);
  if (nan_left) f |= kNanLeft;
  return f;
}

// The largest float not above t (NaN stays NaN): for every float v, v <= t exactly when
// v <= float_floor(t).
float float_floor(double t) {
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  if (t > kFloatMax) return std::isinf(t) ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
  if (t < -kFloatMax) return -std::numeric_limits<float>::infinity();
  float f = static_cast<float>(t);
  if (static_cast<double>(f) > t) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

template <class T, class F>
std::string list_error(std::string_view label, std::string_view key, std::string_view value,
                       std::vector<T>& out, F one) {
  const NumError e = lgbm_detail::parse_list_into(value, out, one);
  if (e == NumError::None) return {};
  return fmt::format("tree {} {}: {}", label, key, num_error_text(e));
}

template <class T>
Result<std::vector<T>> int_list(std::string_view value) {
  std::vector<T> out;
  const NumError e = lgbm_detail::parse_list_into(
      value, out, [](const char* b, const char* e2, T& v) { return lgbm_detail::parse_int(b, e2, v); });
  if (e != NumError::None) return err(num_error_text(e));
  return out;
}

auto float_one = [](const char* b, const char* e, double& v) { return lgbm_detail::parse_float(b, e, v); };
template <class T>
auto int_one = [](const char* b, const char* e, T& v) { return lgbm_detail::parse_int(b, e, v); };

// Index of the first internal node that the walk from the root can reach again through its own
// children, or -1 when the links form no such loop.
std::int64_t find_cycle(const std::vector<std::int32_t>& left, const std::vector<std::int32_t>& right) {
  const std::size_t n = left.size();
  bool forward_only = true;  // every link to an internal node goes to a later node
  for (std::size_t i = 0; i < n && forward_only; ++i)
    forward_only = (left[i] < 0 || std::size_t(left[i]) > i) && (right[i] < 0 || std::size_t(right[i]) > i);
  if (forward_only || n == 0) return -1;
  // Depth-first search from the root: 0 unseen, 1 on the current path, 2 finished.
  std::vector<std::uint8_t> state(n, 0);
  std::vector<std::pair<std::int32_t, std::uint8_t>> stack;
  stack.emplace_back(0, 0);
  state[0] = 1;
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next == 2) {
      state[std::size_t(node)] = 2;
      stack.pop_back();
      continue;
    }
    const std::int32_t c = next == 0 ? left[std::size_t(node)] : right[std::size_t(node)];
    ++next;
    if (c < 0) continue;
    if (state[std::size_t(c)] == 1) return c;
    if (state[std::size_t(c)] == 0) {
      state[std::size_t(c)] = 1;
      stack.emplace_back(c, 0);
    }
  }
  return -1;
}

}  // namespace

// ---- errors -------------------------------------------------------------------------------

std::string LgbmError::text() const {
  return (kind_ == Kind::Read ? "model read failed: " : "model format: ") + detail_;
}

// ---- number lists -------------------------------------------------------------------------

Result<double> parse_f64(std::string_view token) {
  double v = 0;
  const NumError e = lgbm_detail::parse_float(token.data(), token.data() + token.size(), v);
  if (e != NumError::None) return err(num_error_text(e));
  return v;
}

Result<std::uint64_t> parse_u64(std::string_view token) {
  std::uint64_t v = 0;
  const NumError e = lgbm_detail::parse_int(token.data(), token.data() + token.size(), v);
  if (e != NumError::None) return err(num_error_text(e));
  return v;
}

Result<std::vector<double>> parse_f64_list(std::string_view value) {
  std::vector<double> out;
  const NumError e = lgbm_detail::parse_list_into(value, out, float_one);
  if (e != NumError::None) return err(num_error_text(e));
  return out;
}
Result<std::vector<std::int32_t>> parse_i32_list(std::string_view value) { return int_list<std::int32_t>(value); }
Result<std::vector<std::uint32_t>> parse_u32_list(std::string_view value) { return int_list<std::uint32_t>(value); }
Result<std::vector<std::uint8_t>> parse_u8_list(std::string_view value) { return int_list<std::uint8_t>(value); }

// ---- lines --------------------------------------------------------------------------------

bool LgbmLineSource::next(std::string_view& line) {
  if (pos_ >= text_.size()) return false;
  const std::size_t nl = text_.find('\n', pos_);
  if (nl == std::string_view::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size();
    return true;
  }
  line = text_.substr(pos_, nl - pos_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos_ = nl + 1;
  return true;
}

// ---- one tree -----------------------------------------------------------------------------

Result<LgbmTree, std::string> lgbm_parse_tree(std::string_view first_line, LgbmLineSource& lines) {
  std::string_view label = first_line;
  while (starts_with(label, "Tree=")) label.remove_prefix(5);

  LgbmTree t;
  std::uint64_t num_leaves = 0;
  std::string_view line;
  while (lines.next(line)) {
    if (line.empty()) break;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    std::string e;
    if (key == "num_leaves") {
      std::uint64_t v = 0;
      const std::string_view s = trim(value);
      const NumError ne = lgbm_detail::parse_int(s.data(), s.data() + s.size(), v);
      if (ne != NumError::None) return err(fmt::format("tree {} {}: {}", label, key, num_error_text(ne)));
      num_leaves = v;
    } else if (key == "num_cat") {
      if (trim(value) != "0") return err(fmt::format("tree {}: categorical splits unsupported", label));
    } else if (key == "split_feature") {
      e = list_error(label, key, value, t.split_feature, int_one<std::uint32_t>);
    } else if (key == "threshold") {
      e = list_error(label, key, value, t.threshold, float_one);
    } else if (key == "decision_type") {
      e = list_error(label, key, value, t.decision_type, int_one<std::uint8_t>);
    } else if (key == "left_child") {
      e = list_error(label, key, value, t.left_child, int_one<std::int32_t>);
    } else if (key == "right_child") {
      e = list_error(label, key, value, t.right_child, int_one<std::int32_t>);
    } else if (key == "leaf_value") {
      e = list_error(label, key, value, t.leaf_value, float_one);
    }
    if (!e.empty()) return err(std::move(e));
  }

  if (num_leaves == 0 || num_leaves != t.leaf_value.size())
    return err(fmt::format("tree {}: leaf_value count {} != num_leaves {}", label, t.leaf_value.size(), num_leaves));
  const std::uint64_t n = num_leaves - 1;
  const std::pair<std::string_view, std::size_t> counts[] = {
      {"split_feature", t.split_feature.size()}, {"threshold", t.threshold.size()},
      {"decision_type", t.decision_type.size()}, {"left_child", t.left_child.size()},
      {"right_child", t.right_child.size()}};
  for (const auto& [key, count] : counts)
    if (count != n) return err(fmt::format("tree {}: {} count {} != {}", label, key, count, n));
  for (std::size_t i = 0; i < n; ++i)
    if (t.decision_type[i] & 1) return err(fmt::format("tree {} node {}: categorical decision unsupported", label, i));
  for (const auto* children : {&t.left_child, &t.right_child})
    for (const std::int32_t c : *children) {
      const bool ok = c >= 0 ? std::uint64_t(c) < n : std::uint64_t(-(std::int64_t(c) + 1)) < num_leaves;
      if (!ok) return err(fmt::format("tree {}: child index {} out of range", label, c));
    }
  // A loop in the links would make the walk endless.
  if (const std::int64_t c = find_cycle(t.left_child, t.right_child); c >= 0)
    return err(fmt::format("tree {}: child links loop back to node {}", label, c));
  return t;
}

// ---- the model ----------------------------------------------------------------------------

class LgbmModelBuilder {
 public:
  // Appends a validated tree. Child references become model-wide indices, which must fit the
  // 32-bit fields (a text of many gigabytes would be needed to exceed them).
  bool add(const LgbmTree& t) {
    constexpr std::uint64_t kMax = std::uint64_t(std::numeric_limits<std::int32_t>::max());
    const std::uint64_t node_base = m.nodes_.size(), leaf_base = m.leaves_.size();
    if (node_base + t.split_feature.size() > kMax || leaf_base + t.leaf_value.size() > kMax) return false;
    LgbmModel::TreeRef r{};
    r.node_base = node_base;
    r.leaf_base = leaf_base;
    r.internal_count = t.split_feature.size();
    r.leaf_count = t.leaf_value.size();
    m.refs_.push_back(r);
    m.starts_.push_back(r.internal_count ? std::int32_t(node_base) : ~std::int32_t(leaf_base));
    // Nodes are stored in depth-first order from the root, so that a walk's next node is often in
    // the cache line of the last one. Of two inner children the one with the lower number comes
    // first: the trainer numbers nodes in the order it split them, best gain first, and the
    // child split first is usually the one more rows (and so more walks) go to. Nodes the root
    // cannot reach come last.
    const std::size_t n = t.split_feature.size();
    order_.clear();
    pos_.assign(n, -1);
    stack_.clear();
    if (n > 0) stack_.push_back(0);
    while (!stack_.empty()) {
      const std::int32_t i = stack_.back();
      stack_.pop_back();
      if (pos_[std::size_t(i)] >= 0) continue;
      pos_[std::size_t(i)] = std::int32_t(order_.size());
      order_.push_back(i);
      std::int32_t first = t.left_child[std::size_t(i)], second = t.right_child[std::size_t(i)];
      if (first < 0 || (second >= 0 && second < first)) std::swap(first, second);
      if (second >= 0) stack_.push_back(second);
      if (first >= 0) stack_.push_back(first);
    }
    for (std::size_t i = 0; i < n; ++i)
      if (pos_[i] < 0) {
        pos_[i] = std::int32_t(order_.size());
        order_.push_back(std::int32_t(i));
      }
    auto global = [&](std::int32_t c) {
      return c >= 0 ? std::int32_t(node_base + std::uint64_t(pos_[std::size_t(c)]))
                    : ~std::int32_t(leaf_base + std::uint64_t(~c));
    };
    for (const std::int32_t oi : order_) {
      const std::size_t i = std::size_t(oi);
      LgbmModel::Node nd{};
      const double th = t.threshold[i];
      const std::uint8_t flags = routing_flags(t.decision_type[i], th);
      nd.threshold = (flags & kZeroMissing) || std::isnan(th) ? std::numeric_limits<float>::quiet_NaN()
                                                                : float_floor(th);
      nd.feature = t.split_feature[i];
      nd.child[0] = global(t.left_child[i]);
      nd.child[1] = global(t.right_child[i]);
      m.nodes_.push_back(nd);
      m.thresholds_.push_back(th);
      m.decision_types_.push_back(t.decision_type[i]);
      m.flags_.push_back(flags);
      m.original_index_.push_back(std::uint32_t(i));
    }
    m.leaves_.insert(m.leaves_.end(), t.leaf_value.begin(), t.leaf_value.end());
    return true;
  }
  LgbmModel finish(double sigmoid, std::uint64_t num_features) {
    m.sigmoid_ = sigmoid;
    m.num_features_ = num_features;
    m.starts_.shrink_to_fit();
    m.nodes_.shrink_to_fit();
    m.thresholds_.shrink_to_fit();
    m.decision_types_.shrink_to_fit();
    m.flags_.shrink_to_fit();
    m.original_index_.shrink_to_fit();
    m.leaves_.shrink_to_fit();
    m.refs_.shrink_to_fit();
    return std::move(m);
  }
  std::size_t tree_count() const { return m.refs_.size(); }

 private:
  LgbmModel m;
  std::vector<std::int32_t> order_, pos_, stack_;  // reused between trees
};

LgbmTree LgbmModel::tree_at(std::size_t i) const {
  const TreeRef& r = refs_.at(i);
  LgbmTree t;
  const std::size_t n = std::size_t(r.internal_count);
  t.split_feature.resize(n);
  t.threshold.resize(n);
  t.decision_type.resize(n);
  t.left_child.resize(n);
  t.right_child.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t g = std::size_t(r.node_base + k);
    const std::size_t i = original_index_[g];
    const Node& nd = nodes_[g];
    t.split_feature[i] = nd.feature;
    t.threshold[i] = thresholds_[g];
    t.decision_type[i] = decision_types_[g];
    for (int side = 0; side < 2; ++side) {
      const std::int32_t c = nd.child[side];
      const std::int32_t local = c >= 0 ? std::int32_t(original_index_[std::size_t(c)])
                                        : ~std::int32_t(std::uint64_t(~c) - r.leaf_base);
      (side ? t.right_child : t.left_child)[i] = local;
    }
  }
  t.leaf_value.assign(leaves_.begin() + std::ptrdiff_t(r.leaf_base),
                      leaves_.begin() + std::ptrdiff_t(r.leaf_base + r.leaf_count));
  return t;
}

std::size_t LgbmModel::memory_bytes() const {
  return nodes_.capacity() * sizeof(Node) + thresholds_.capacity() * sizeof(double) +
         decision_types_.capacity() + flags_.capacity() + original_index_.capacity() * sizeof(std::uint32_t) +
         leaves_.capacity() * sizeof(double) + refs_.capacity() * sizeof(TreeRef) +
         starts_.capacity() * sizeof(std::int32_t);
}

LgbmResult lgbm_parse(std::string_view text) {
  auto fail = [](std::string m) { return Err<LgbmError>{LgbmError::format(std::move(m))}; };
  LgbmModelBuilder b;
  bool have_objective = false, have_max_feature = false, in_trees = false;
  double sigmoid = 1.0;
  std::uint64_t max_feature_idx = 0;
  std::string split_error;  // first split feature beyond max_feature_idx, reported last

  LgbmLineSource lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (!in_trees) {
      if (starts_with(line, "objective=")) {
        const std::string_view rest = line.substr(10);
        if (!starts_with(rest, "binary")) return fail(fmt::format("unsupported objective '{}' (only binary)", rest));
        sigmoid = 1.0;
        if (const std::size_t s = rest.find("sigmoid:"); s != std::string_view::npos) {
          std::string_view piece = rest.substr(s + 8);
          if (const std::size_t s2 = piece.find("sigmoid:"); s2 != std::string_view::npos) piece = piece.substr(0, s2);
          piece = trim(piece);
          const NumError e = lgbm_detail::parse_float(piece.data(), piece.data() + piece.size(), sigmoid);
          if (e != NumError::None) return fail(fmt::format("bad sigmoid: {}", num_error_text(e)));
        }
        have_objective = true;
        continue;
      }
      if (starts_with(line, "max_feature_idx=")) {
        const std::string_view s = trim(line.substr(16));
        NumError e = lgbm_detail::parse_int(s.data(), s.data() + s.size(), max_feature_idx);
        // The feature count is max_feature_idx + 1 and must itself fit.
        if (e == NumError::None && max_feature_idx == std::numeric_limits<std::uint64_t>::max())
          e = NumError::TooLarge;
        if (e != NumError::None) return fail(fmt::format("bad max_feature_idx: {}", num_error_text(e)));
        have_max_feature = true;
        continue;
      }
      // LightGBM writes this bare word for a random forest, whose score is the mean of its trees
      // rather than their sum; scoring it as a sum would give every file a wrong probability.
      if (trim(line.substr(0, line.find('='))) == "average_output") return fail("average_output models unsupported");
      if (starts_with(line, "num_class=")) {
        if (trim(line.substr(10)) != "1") return fail("only num_class=1 supported");
        continue;
      }
      if (!starts_with(line, "Tree=")) continue;
    } else {
      if (line.size() < 5) continue;
      if (line == "end of trees") break;
      if (!starts_with(line, "Tree=")) continue;
    }
    auto tree = lgbm_parse_tree(line, lines);
    if (!tree) return fail(std::move(tree.error()));
    if (have_max_feature && split_error.empty()) {
      const LgbmTree& t = *tree;
      for (std::size_t i = 0; i < t.split_feature.size(); ++i)
        if (t.split_feature[i] > max_feature_idx) {
          std::string_view label = line;
          while (starts_with(label, "Tree=")) label.remove_prefix(5);
          split_error = fmt::format("tree {} node {}: split feature {} beyond max_feature_idx {}", label, i,
                                    t.split_feature[i], max_feature_idx);
          break;
        }
    }
    if (!b.add(*tree)) return fail("model too large: more than 2147483647 nodes or leaves");
    in_trees = true;
  }

  if (b.tree_count() == 0) return fail("no trees found");
  if (!have_objective) return fail("missing objective");
  if (!have_max_feature) return fail("missing max_feature_idx");
  if (!split_error.empty()) return fail(std::move(split_error));
  return b.finish(sigmoid, max_feature_idx + 1);
}

LgbmResult lgbm_load_file(const std::filesystem::path& path) {
  auto text = read_file_text(path, kLgbmMaxFileBytes);
  if (!text) return Err<LgbmError>{LgbmError::read(std::move(text.error()))};
  return lgbm_parse(*text);
}

// ---- scoring ------------------------------------------------------------------------------

double tree_value(const LgbmTree& tree, std::span<const double> values) {
  if (tree.leaf_value.size() == 1) return tree.leaf_value[0];
  const std::size_t n = tree.split_feature.size();
  // Guards for a tree that did not come from lgbm_parse_tree: list lengths, link range and
  // walk length (a walk longer than the node count has looped).
  if (tree.threshold.size() < n || tree.decision_type.size() < n || tree.left_child.size() < n ||
      tree.right_child.size() < n)
    return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  for (std::size_t steps = 0; steps <= n && i < n; ++steps) {
    const std::uint32_t f = tree.split_feature[i];
    const double v = f < values.size() ? values[f] : std::numeric_limits<double>::quiet_NaN();
    const std::int32_t c = goes_right(tree.decision_type[i], tree.threshold[i], v) ? tree.right_child[i]
                                                                                   : tree.left_child[i];
    if (c < 0) {
      const std::uint64_t leaf = std::uint64_t(-(std::int64_t(c) + 1));
      return leaf < tree.leaf_value.size() ? tree.leaf_value[leaf] : std::numeric_limits<double>::quiet_NaN();
    }
    i = std::size_t(c);
  }
  return std::numeric_limits<double>::quiet_NaN();
}

namespace {

// One tree walk over the flat nodes. `Checked`: the vector may be shorter than the model's
// feature count, and a feature beyond its end reads as NaN.
// 0 for left, 1 for right, for a 64-bit value at a node with these routing bits.
inline int route(std::uint8_t flags, double t, double v) {
  if (((flags & kZeroMissing) | (v != v)) == 0) [[likely]]
    return !(v <= t);
  if (flags & kZeroMissing) {
    if (std::isnan(v) || std::fabs(v) <= kZeroThreshold) return !(flags & kDefaultLeft);
    return !(v <= t);
  }
  return !(flags & kNanLeft);
}

struct ModelArrays {
  const LgbmModel::Node* nodes;
  const double* thresholds;
  const std::uint8_t* flags;
};

// One step at model-wide node `i`. `Checked`: the vector may be shorter than the model's feature
// count, and a feature beyond its end reads as NaN.
template <bool Checked>
inline std::int32_t step(const ModelArrays& a, std::int32_t i, const float* x, std::size_t n) {
  const LgbmModel::Node& nd = a.nodes[i];
  float v;
  if constexpr (Checked)
    v = nd.feature < n ? x[nd.feature] : std::numeric_limits<float>::quiet_NaN();
  else
    v = x[nd.feature];
  // Ordered (neither is NaN): the float comparison decides exactly.
  if (!std::isunordered(v, nd.threshold)) [[likely]]
    return nd.child[!(v <= nd.threshold)];
  return nd.child[route(a.flags[i], a.thresholds[i], double(v))];
}

template <bool Checked>
inline std::int32_t step(const ModelArrays& a, std::int32_t i, const double* x, std::size_t n) {
  const LgbmModel::Node& nd = a.nodes[i];
  double v;
  if constexpr (Checked)
    v = nd.feature < n ? x[nd.feature] : std::numeric_limits<double>::quiet_NaN();
  else
    v = x[nd.feature];
  return nd.child[route(a.flags[i], a.thresholds[i], v)];
}

}  // namespace

// What the scorer reads of a model.
struct LgbmWalk {
  explicit LgbmWalk(const LgbmModel& m)
      : arrays{m.nodes_.data(), m.thresholds_.data(), m.flags_.data()},
        leaves(m.leaves_.data()),
        starts(m.starts_.data()),
        tree_count(m.starts_.size()) {}
  ModelArrays arrays;
  const double* leaves;
  const std::int32_t* starts;  // per tree: its root node, or ~(its leaf) for a one-leaf tree
  std::size_t tree_count;
};

namespace {

// The walks of all trees, up to kLanes at a time: the walks are independent, so the processor
// overlaps their loads instead of waiting for one chain of nodes at a time. A lane whose walk
// reaches its leaf takes the next tree at once, so no lane idles while another walks a long
// branch (trained trees are lopsided: most walks are short, a few run deep); when no tree is
// left the last lane moves into its place. Leaves are noted per tree and added in file order, a
// chunk of trees at a time.
constexpr std::size_t kLanes = 64;
constexpr std::size_t kChunk = 1024;

template <bool Checked, class V>
double raw_score(const LgbmWalk& w, const V* x, std::size_t n) {
  double s = -0.0;
  std::int32_t end[kChunk];    // per tree of the chunk: its start, then the leaf its walk ended in
  std::int32_t at[kLanes];     // per lane: the node its walk is at
  std::uint32_t slot[kLanes];  // per lane: the tree it walks, within the chunk
  for (std::size_t base = 0; base < w.tree_count; base += kChunk) {
    const std::uint32_t m = std::uint32_t(std::min(kChunk, w.tree_count - base));
    std::copy(w.starts + base, w.starts + base + m, end);
    std::uint32_t next = 0;
    // Gives lane k the next tree that has inner nodes; false when there is none.
    auto take = [&](std::size_t k) {
      while (next < m && end[next] < 0) ++next;
      if (next == m) return false;
      at[k] = end[next];
      slot[k] = next++;
      return true;
    };
    std::size_t lanes = 0;
    while (lanes < kLanes && take(lanes)) ++lanes;
    while (lanes > 0) {
      for (std::size_t k = 0; k < lanes;) {
        const std::int32_t c = step<Checked>(w.arrays, at[k], x, n);
        if (c >= 0) [[likely]] {
          // Start loading the next node now rather than when the loop comes round to this lane.
          __builtin_prefetch(w.arrays.nodes + c);
          at[k] = c;
          ++k;
          continue;
        }
        end[slot[k]] = c;
        __builtin_prefetch(w.leaves + ~c);  // read when the chunk is added up
        if (take(k)) {
          ++k;
        } else {
          --lanes;
          at[k] = at[lanes];
          slot[k] = slot[lanes];
        }
      }
    }
    for (std::uint32_t t = 0; t < m; ++t) s = s + w.leaves[~end[t]];
  }
  return s;
}

}  // namespace

double lgbm_raw_score(const LgbmModel& model, std::span<const double> values) {
  const LgbmWalk w(model);
  if (values.size() >= model.num_features()) return raw_score<false>(w, values.data(), values.size());
  return raw_score<true>(w, values.data(), values.size());
}

double lgbm_predict(const LgbmModel& model, std::span<const float> values) {
  const LgbmWalk w(model);
  const double r = values.size() >= model.num_features() ? raw_score<false>(w, values.data(), values.size())
                                                         : raw_score<true>(w, values.data(), values.size());
  const double e = detmath::exp(r * -model.sigmoid());
  return 1.0 / (e + 1.0);
}

}  // namespace vl::model
