#include "engine/model/lgbm.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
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
//
// The walk layout. Each tree is one run of 64-bit words starting on a cache line, its nodes and
// its leaves together, depth first from the root: a node is followed by one of its children's
// subtrees, then the other's, so a walk that keeps to the first children reads on through the
// same lines. A leaf child comes first where there is one (it takes one word, and the other
// child follows right behind it); of two inner children the one with the lower number comes
// first: the trainer numbers nodes in the order it split them, best gain first, and the child
// split first is usually the one more rows (and so more walks) go to. Nodes and leaves the root
// cannot reach come after the rest (no walk reads them, but the tree reads back whole); a node
// reached by two links is laid out once. The layout keeps the split features and the leaf values;
// the other lists stay beside it as read.
//
// A node takes two words and never straddles a cache line: the threshold as a 32-bit float (the
// largest float not above the model's threshold: for every float v, v <= it exactly when v <= the
// 64-bit threshold), the feature in 16 bits and the routing bits in the byte after it (so that a
// step reads the feature without masking), then the left and the right child as byte offsets
// (~offset for a leaf). A node that treats zero as missing shows NaN as its threshold, which
// sends every walk to the slow path, and keeps its threshold in a third word. A leaf is one
// word: its 64-bit value. A model with a split feature beyond the 16 bits, or too large for
// 31-bit byte offsets, has no walk layout and is scored by the plain walk.

namespace {

constexpr unsigned kFlagShift = 16;
constexpr std::uint32_t kFeatureLimit = 1u << kFlagShift;
constexpr std::size_t kLineWords = 8;  // 64-bit words per cache line
// Most nodes of a tree whose links are kept in 16 bits (and one more leaf).
constexpr std::uint64_t kNarrowMax = std::uint64_t(std::numeric_limits<std::int16_t>::max());

std::uint64_t float_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Words a node takes.
std::size_t node_words(std::uint8_t flags) { return (flags & kZeroMissing) ? 3 : 2; }

// Which child of a node is laid out first.
bool left_first(std::int32_t l, std::int32_t r) {
  if (l < 0) return true;  // a leaf goes first, and the other child follows it
  if (r < 0) return false;
  return l <= r;
}

// Where one tree's nodes and leaves go in its run of words, worked out from the tree as read (its
// links, and the routing bits that tell a node's size); the same for the builder and for reading
// a tree back.
class Placement {
 public:
  // A tree's links and what tells the size of its nodes, as read.
  struct Tree {
    const std::int32_t* left;
    const std::int32_t* right;
    const std::uint8_t* decision;
    const double* threshold;
    std::size_t nodes, leaves;
  };
  // The positions of the tree's nodes and leaves, in words from its first word.
  void place(const Tree& t) {
    seq_.clear();
    node_pos_.assign(t.nodes, -1);
    leaf_pos_.assign(t.leaves, -1);
    words_ = 0;
    walk_from(t, t.nodes ? 0 : ~0);
    // What the root cannot reach goes last, so that the tree reads back whole.
    for (std::size_t c = 0; c < t.nodes; ++c) walk_from(t, std::int32_t(c));
    for (std::size_t l = 0; l < t.leaves; ++l) walk_from(t, ~std::int32_t(l));
  }
  std::int32_t words() const { return words_; }
  // Nodes (c >= 0) and leaves (~c) in the order placed.
  const std::vector<std::int32_t>& sequence() const { return seq_; }
  std::int32_t node_pos(std::int32_t c) const { return node_pos_[std::size_t(c)]; }
  std::int32_t leaf_pos(std::int32_t l) const { return leaf_pos_[std::size_t(l)]; }

 private:
  void walk_from(const Tree& t, std::int32_t root) {
    stack_.assign(1, root);
    while (!stack_.empty()) {
      const std::int32_t c = stack_.back();
      stack_.pop_back();
      std::int32_t& pos = c >= 0 ? node_pos_[std::size_t(c)] : leaf_pos_[std::size_t(~c)];
      if (pos >= 0) continue;
      if (c < 0) {
        pos = words_++;
        seq_.push_back(c);
        continue;
      }
      const std::int32_t size = std::int32_t(node_words(routing_flags(t.decision[c], t.threshold[c])));
      if (words_ % std::int32_t(kLineWords) + size > std::int32_t(kLineWords))
        words_ += std::int32_t(kLineWords) - words_ % std::int32_t(kLineWords);
      pos = words_;
      words_ += size;
      seq_.push_back(c);
      const bool lf = left_first(t.left[c], t.right[c]);
      stack_.push_back(lf ? t.right[c] : t.left[c]);  // taken after the first child's subtree
      stack_.push_back(lf ? t.left[c] : t.right[c]);
    }
  }

  std::int32_t words_ = 0;
  std::vector<std::int32_t> seq_, node_pos_, leaf_pos_, stack_;
};

}  // namespace

class LgbmModelBuilder {
 public:
  // Appends a validated tree. Node and leaf numbers must fit the 32-bit child references (a
  // text of many gigabytes would be needed to exceed them).
  bool add(const LgbmTree& t) {
    constexpr std::uint64_t kMax = std::uint64_t(std::numeric_limits<std::int32_t>::max());
    const std::uint64_t n = t.split_feature.size(), leaves = t.leaf_value.size();
    if (m.split_feature_.size() + n > kMax || m.leaf_value_.size() + leaves > kMax) return false;
    words_ += 5 * n + leaves + kLineWords;  // at most: a node with padding takes 5 words
    LgbmModel::TreeRef r{};
    r.node_base = m.split_feature_.size();
    r.leaf_base = m.leaf_value_.size();
    r.internal_count = n;
    r.leaf_count = leaves;
    m.refs_.push_back(r);
    m.split_feature_.insert(m.split_feature_.end(), t.split_feature.begin(), t.split_feature.end());
    m.threshold_.insert(m.threshold_.end(), t.threshold.begin(), t.threshold.end());
    m.decision_type_.insert(m.decision_type_.end(), t.decision_type.begin(), t.decision_type.end());
    m.left_child_.insert(m.left_child_.end(), t.left_child.begin(), t.left_child.end());
    m.right_child_.insert(m.right_child_.end(), t.right_child.begin(), t.right_child.end());
    m.leaf_value_.insert(m.leaf_value_.end(), t.leaf_value.begin(), t.leaf_value.end());
    return true;
  }
  LgbmModel finish(double sigmoid, std::uint64_t num_features) {
    m.sigmoid_ = sigmoid;
    m.num_features_ = num_features;
    // Byte offsets into the layout must fit 31 bits.
    const bool fits = words_ <= std::uint64_t(std::numeric_limits<std::int32_t>::max()) / 8 &&
                      std::all_of(m.split_feature_.begin(), m.split_feature_.end(),
                                  [](std::uint32_t f) { return f < kFeatureLimit; });
    if (fits) {
      m.ordered_ = true;
      for (const auto& r : m.refs_) lay_out(r);
      // The layout holds the split features and the leaf values: tree_at reads them there.
      std::vector<std::uint32_t>().swap(m.split_feature_);
      std::vector<double>().swap(m.leaf_value_);
      // Links in 16 bits when every tree is small enough for them.
      const bool narrow = std::all_of(m.refs_.begin(), m.refs_.end(), [](const LgbmModel::TreeRef& r) {
        return r.internal_count <= kNarrowMax && r.leaf_count <= kNarrowMax + 1;
      });
      if (narrow) {
        m.left16_.assign(m.left_child_.begin(), m.left_child_.end());
        m.right16_.assign(m.right_child_.begin(), m.right_child_.end());
        std::vector<std::int32_t>().swap(m.left_child_);
        std::vector<std::int32_t>().swap(m.right_child_);
      }
    }
    m.split_feature_.shrink_to_fit();
    m.threshold_.shrink_to_fit();
    m.decision_type_.shrink_to_fit();
    m.left_child_.shrink_to_fit();
    m.right_child_.shrink_to_fit();
    m.leaf_value_.shrink_to_fit();
    m.refs_.shrink_to_fit();
    m.walk_.shrink_to_fit();
    m.starts_.shrink_to_fit();
    return std::move(m);
  }
  std::size_t tree_count() const { return m.refs_.size(); }

 private:
  // Places the tree's nodes and leaves: their words from the tree's first, which starts a line.
  void lay_out(const LgbmModel::TreeRef& r) {
    const std::size_t nb = std::size_t(r.node_base);
    placement_.place({m.left_child_.data() + nb, m.right_child_.data() + nb, m.decision_type_.data() + nb,
                      m.threshold_.data() + nb, std::size_t(r.internal_count), std::size_t(r.leaf_count)});
    const std::int32_t words = placement_.words();
    const std::size_t base = (m.walk_.size() + kLineWords - 1) / kLineWords * kLineWords;
    m.walk_.resize(base + std::size_t(words), 0);
    const std::int32_t base_bytes = std::int32_t(base * 8);
    m.starts_.push_back(r.internal_count ? base_bytes : ~base_bytes);
    const std::int32_t* left = m.left_child_.data() + r.node_base;
    const std::int32_t* right = m.right_child_.data() + r.node_base;
    auto ref = [&](std::int32_t c) {
      const std::int32_t at = base_bytes + 8 * (c >= 0 ? placement_.node_pos(c) : placement_.leaf_pos(~c));
      return std::uint32_t(c >= 0 ? at : ~at);
    };
    for (const std::int32_t c : placement_.sequence()) {
      if (c < 0) {
        m.walk_[base + std::size_t(placement_.leaf_pos(~c))] =
            std::bit_cast<std::uint64_t>(m.leaf_value_[std::size_t(r.leaf_base) + std::size_t(~c)]);
        continue;
      }
      const std::size_t g = std::size_t(r.node_base) + std::size_t(c);
      const std::uint8_t flags = routing_flags(m.decision_type_[g], m.threshold_[g]);
      const float th = float_floor(m.threshold_[g]);
      std::uint64_t* e = m.walk_.data() + base + std::size_t(placement_.node_pos(c));
      const float shown = (flags & kZeroMissing) ? std::numeric_limits<float>::quiet_NaN() : th;
      if (std::isnan(shown)) m.ordered_ = false;
      e[0] = float_bits(shown) | std::uint64_t(m.split_feature_[g] | std::uint32_t(flags) << kFlagShift) << 32;
      e[1] = ref(left[c]) | std::uint64_t(ref(right[c])) << 32;
      if (flags & kZeroMissing) e[2] = float_bits(th);
    }
  }

  LgbmModel m;
  std::uint64_t words_ = 0;
  Placement placement_;  // reused between trees
};

LgbmTree LgbmModel::tree_at(std::size_t i) const {
  const TreeRef& r = refs_.at(i);
  auto slice = [](const auto& v, std::uint64_t base, std::uint64_t count) {
    using V = std::remove_cvref_t<decltype(v)>;
    return V(v.begin() + std::ptrdiff_t(base), v.begin() + std::ptrdiff_t(base + count));
  };
  LgbmTree t;
  t.threshold = slice(threshold_, r.node_base, r.internal_count);
  t.decision_type = slice(decision_type_, r.node_base, r.internal_count);
  auto links = [&](const std::vector<std::int32_t>& wide, const std::vector<std::int16_t>& narrow) {
    if (narrow.empty()) return slice(wide, r.node_base, r.internal_count);
    const auto b = narrow.begin() + std::ptrdiff_t(r.node_base);
    return std::vector<std::int32_t>(b, b + std::ptrdiff_t(r.internal_count));
  };
  t.left_child = links(left_child_, left16_);
  t.right_child = links(right_child_, right16_);
  if (walk_.empty()) {
    t.split_feature = slice(split_feature_, r.node_base, r.internal_count);
    t.leaf_value = slice(leaf_value_, r.leaf_base, r.leaf_count);
    return t;
  }
  // From the layout: the tree's words start where its root (or its only leaf) is.
  Placement p;
  p.place({t.left_child.data(), t.right_child.data(), t.decision_type.data(), t.threshold.data(),
           std::size_t(r.internal_count), std::size_t(r.leaf_count)});
  const std::uint64_t* words = walk_.data() + std::size_t(starts_[i] >= 0 ? starts_[i] : ~starts_[i]) / 8;
  for (std::size_t c = 0; c < r.internal_count; ++c)
    t.split_feature.push_back(std::uint32_t(words[p.node_pos(std::int32_t(c))] >> 32) & (kFeatureLimit - 1));
  for (std::size_t l = 0; l < r.leaf_count; ++l)
    t.leaf_value.push_back(std::bit_cast<double>(words[p.leaf_pos(std::int32_t(l))]));
  return t;
}

std::size_t LgbmModel::memory_bytes() const {
  return split_feature_.capacity() * sizeof(std::uint32_t) + threshold_.capacity() * sizeof(double) +
         decision_type_.capacity() + (left_child_.capacity() + right_child_.capacity()) * sizeof(std::int32_t) +
         (left16_.capacity() + right16_.capacity()) * sizeof(std::int16_t) +
         leaf_value_.capacity() * sizeof(double) + refs_.capacity() * sizeof(TreeRef) +
         walk_.capacity() * sizeof(std::uint64_t) + starts_.capacity() * sizeof(std::int32_t);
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

namespace {

// One tree as its six lists, wherever they are kept.
struct TreeLists {
  std::span<const std::uint32_t> split_feature;
  std::span<const double> threshold;
  std::span<const std::uint8_t> decision_type;
  std::span<const std::int32_t> left_child, right_child;
  std::span<const double> leaf_value;
};

// The plain walk over one tree's lists, values widened to 64 bits.
template <class V>
double walk_lists(const TreeLists& tree, std::span<const V> values) {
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
    const double v = f < values.size() ? double(values[f]) : std::numeric_limits<double>::quiet_NaN();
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

// The largest float whose magnitude, widened, is at most 1e-35 (the zero band of missing type 1).
const float kZeroThresholdF = float_floor(kZeroThreshold);

// Whether a 32-bit value goes right at a node with these routing bits and float threshold, when
// the plain comparison does not decide (the value is NaN, or the node treats zero as missing).
bool slow_right(std::uint32_t flags, float th, float v) {
  if (flags & kZeroMissing) {
    if (std::isnan(v) || std::fabs(v) <= kZeroThresholdF) return !(flags & kDefaultLeft);
    return !(v <= th);
  }
  if (std::isnan(v)) return !(flags & kNanLeft);
  return !(v <= th);  // a NaN threshold: right
}

// A step reads a node's words by their bytes: the threshold in bytes 0-3, the feature in 4-5 and
// the routing bits in 6.
static_assert(std::endian::native == std::endian::little);

// One step from the node at e: the byte offset in the walk layout of the child the value leads
// to (~offset for a leaf). `Checked`: the vector may be shorter than the model's feature count,
// and a feature beyond its end reads as NaN. `Ordered`: neither the vector nor the model's
// thresholds hold a NaN, so the comparison alone decides.
template <bool Checked, bool Ordered = false>
inline std::ptrdiff_t step(const char* e, const float* x, std::size_t n) {
  float th;
  std::memcpy(&th, e, 4);
  std::uint16_t f;
  std::memcpy(&f, e + 4, 2);
  float v;
  if constexpr (Checked)
    v = f < n ? x[f] : std::numeric_limits<float>::quiet_NaN();
  else
    v = x[f];
  // Ordered (neither is NaN): the float comparison decides exactly.
  std::size_t right = __builtin_isless(th, v);
  if (!Ordered && __builtin_isunordered(th, v)) [[unlikely]] {
    std::uint8_t flags;
    std::memcpy(&flags, e + 6, 1);
    if (flags & kZeroMissing) std::memcpy(&th, e + 16, 4);
    right = slow_right(flags, th, v);
  }
  std::int32_t c;
  std::memcpy(&c, e + 8 + 4 * right, sizeof c);
  return c;
}

}  // namespace

// What the scorer reads of a model. The six lists are whole only in a model without the layout.
struct LgbmWalk {
  static TreeLists lists(const LgbmModel& m, std::size_t t) {
    const LgbmModel::TreeRef& r = m.refs_[t];
    const std::size_t nb = std::size_t(r.node_base), n = std::size_t(r.internal_count);
    return {{m.split_feature_.data() + nb, n},
            {m.threshold_.data() + nb, n},
            {m.decision_type_.data() + nb, n},
            {m.left_child_.data() + nb, n},
            {m.right_child_.data() + nb, n},
            {m.leaf_value_.data() + r.leaf_base, std::size_t(r.leaf_count)}};
  }
  static const char* walk(const LgbmModel& m) {
    return m.walk_.empty() ? nullptr : reinterpret_cast<const char*>(m.walk_.data());
  }
  static std::span<const std::int32_t> starts(const LgbmModel& m) { return m.starts_; }
  static bool ordered(const LgbmModel& m) { return m.ordered_; }
};

double tree_value(const LgbmTree& tree, std::span<const double> values) {
  return walk_lists({tree.split_feature, tree.threshold, tree.decision_type, tree.left_child, tree.right_child,
                     tree.leaf_value},
                    values);
}

namespace {

template <class V>
double plain_raw_score(const LgbmModel& model, std::span<const V> values) {
  double s = -0.0;
  for (std::size_t t = 0; t < model.trees().size(); ++t) s = s + walk_lists(LgbmWalk::lists(model, t), values);
  return s;
}

// The walks of all trees, up to kLanes at a time: the walks are independent, so the processor
// overlaps their loads instead of waiting for one chain of nodes at a time. A lane whose walk
// reaches its leaf takes the next tree at once, so no lane idles while another walks a long
// branch (trained trees are lopsided: most walks are short, a few run deep); when no tree is
// left the last lane moves into its place. Leaves are noted per tree and added in file order, a
// chunk of trees at a time.
constexpr std::size_t kLanes = 64;
constexpr std::size_t kChunk = 1024;

template <bool Checked, bool Ordered = false>
double raw_score(const char* walk, std::span<const std::int32_t> starts, const float* x, std::size_t n) {
  double s = -0.0;
  std::int32_t end[kChunk];    // per tree of the chunk: its start, then ~(the leaf its walk ended in)
  const char* at[kLanes];      // per lane: the node its walk is at
  std::uint32_t slot[kLanes];  // per lane: the tree it walks, within the chunk
  for (std::size_t base = 0; base < starts.size(); base += kChunk) {
    const std::uint32_t m = std::uint32_t(std::min(kChunk, starts.size() - base));
    std::copy(starts.begin() + std::ptrdiff_t(base), starts.begin() + std::ptrdiff_t(base + m), end);
    std::uint32_t next = 0;
    // Gives lane k the next tree that has inner nodes; false when there is none.
    auto take = [&](std::size_t k) {
      while (next < m && end[next] < 0) ++next;
      if (next == m) return false;
      at[k] = walk + end[next];
      slot[k] = next++;
      return true;
    };
    std::size_t lanes = 0;
    while (lanes < kLanes && take(lanes)) ++lanes;
    while (lanes > 0) {
      for (std::size_t k = 0; k < lanes;) {
        const std::ptrdiff_t c = step<Checked, Ordered>(at[k], x, n);
        if (c >= 0) [[likely]] {
          // Start loading the next node now rather than when the loop comes round to this lane.
          at[k] = walk + c;
          __builtin_prefetch(at[k]);
          ++k;
          continue;
        }
        end[slot[k]] = std::int32_t(c);
        __builtin_prefetch(walk + ~c);  // read when the chunk is added up
        if (take(k)) {
          ++k;
        } else {
          --lanes;
          at[k] = at[lanes];
          slot[k] = slot[lanes];
        }
      }
    }
    for (std::uint32_t t = 0; t < m; ++t) {
      double leaf;
      std::memcpy(&leaf, walk + ~end[t], sizeof leaf);
      s = s + leaf;
    }
  }
  return s;
}

// Whether any value is NaN (a loop the compiler vectorises).
bool has_nan(std::span<const float> values) {
  unsigned nan = 0;
  for (const float v : values) nan |= unsigned(v != v);
  return nan != 0;
}

}  // namespace

double lgbm_raw_score(const LgbmModel& model, std::span<const double> values) {
  if (!LgbmWalk::walk(model)) return plain_raw_score(model, values);
  // The layout's thresholds are 32-bit: 64-bit values walk the trees read back whole.
  double s = -0.0;
  for (std::size_t t = 0; t < model.trees().size(); ++t) s = s + tree_value(model.trees()[t], values);
  return s;
}

double lgbm_predict(const LgbmModel& model, std::span<const float> values) {
  const char* walk = LgbmWalk::walk(model);
  const auto starts = LgbmWalk::starts(model);
  const float* x = values.data();
  const std::size_t n = values.size();
  const double r = !walk                             ? plain_raw_score(model, values)
                   : n < model.num_features()        ? raw_score<true>(walk, starts, x, n)
                   : !LgbmWalk::ordered(model) || has_nan(values.first(std::size_t(model.num_features())))
                       ? raw_score<false>(walk, starts, x, n)
                       : raw_score<false, true>(walk, starts, x, n);
  const double e = detmath::exp(r * -model.sigmoid());
  return 1.0 / (e + 1.0);
}

}  // namespace vl::model
