#pragma once
// Gradient-boosted two-class tree model: loader for the LightGBM text model format and scorer.
//
// Typical use:
//   auto model = vl::lgbm_parse(text);            // or vl::lgbm_load_file(path)
//   if (!model) { log(model.error().text()); ... }
//   double p = vl::lgbm_predict(*model, features); // std::span<const float>, any length
//
// A loaded model is immutable and may be scored from any number of threads at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vl::model {

// One tree as six parallel lists; node i is entry i of the first five.
// Child references: c >= 0 is internal node c, c < 0 is leaf ~c (that is, -c - 1).
// decision_type: bit 1 default_left, bits 2-3 missing type (0 none, 1 zero, 2 NaN, 3 as 0).
struct LgbmTree {
  std::vector<std::uint32_t> split_feature;
  std::vector<double> threshold;
  std::vector<std::uint8_t> decision_type;
  std::vector<std::int32_t> left_child;
  std::vector<std::int32_t> right_child;
  std::vector<double> leaf_value;  // num_leaves entries, at least one

  std::size_t num_leaves() const { return leaf_value.size(); }
  friend bool operator==(const LgbmTree&, const LgbmTree&) = default;
};

// Why a model did not load.
class LgbmError {
 public:
  enum class Kind { Read, Format };
  static LgbmError read(std::string io_error) { return LgbmError(Kind::Read, std::move(io_error)); }
  static LgbmError format(std::string message) { return LgbmError(Kind::Format, std::move(message)); }

  Kind kind() const { return kind_; }
  // The I/O error text (Read) or the format message (Format), without the prefix.
  const std::string& detail() const { return detail_; }
  // "model read failed: <I/O error>" or "model format: <message>".
  std::string text() const;

 private:
  LgbmError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// The loaded model: its trees in a walk layout for lgbm_predict (lgbm.cpp describes it), and
// beside it what the layout does not keep of them as read (the links, the 64-bit thresholds and
// the decision bytes), from which trees() reads them back whole and lgbm_raw_score walks them
// with 64-bit values. A model without the layout keeps all six lists.
class LgbmModel {
 public:
  class TreeList {
   public:
    std::size_t size() const { return m_->refs_.size(); }
    LgbmTree operator[](std::size_t i) const { return m_->tree_at(i); }

   private:
    friend class LgbmModel;
    explicit TreeList(const LgbmModel* m) : m_(m) {}
    const LgbmModel* m_;
  };

  TreeList trees() const { return TreeList(this); }
  // Factor of the output transformation (1.0 when the objective names none).
  double sigmoid() const { return sigmoid_; }
  // max_feature_idx + 1.
  std::uint64_t num_features() const { return num_features_; }
  // Bytes held by the model's arrays (capacity, not counting the object itself).
  std::size_t memory_bytes() const;

 private:
  friend class LgbmModelBuilder;
  friend struct LgbmWalk;
  LgbmTree tree_at(std::size_t i) const;

  // Allocates on 64-byte boundaries, so that a tree's first node starts a cache line.
  template <class T>
  struct LineAllocator {
    using value_type = T;
    LineAllocator() = default;
    template <class U>
    LineAllocator(const LineAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64))); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(64)); }
    friend bool operator==(const LineAllocator&, const LineAllocator&) { return true; }
  };

  struct TreeRef {
    std::uint64_t node_base;  // index of the tree's node 0 in the node lists
    std::uint64_t leaf_base;  // index of the tree's leaf 0 in leaf_value_
    std::uint64_t internal_count;  // num_leaves - 1
    std::uint64_t leaf_count;
  };
  // As read, tree after tree (split_feature_ and leaf_value_ only without the layout).
  std::vector<std::uint32_t> split_feature_;
  std::vector<double> threshold_;
  std::vector<std::uint8_t> decision_type_;
  std::vector<std::int32_t> left_child_, right_child_;
  // The links in 16 bits instead, in a model with the layout whose trees all have at most 32767
  // nodes (left_child_ and right_child_ are then empty).
  std::vector<std::int16_t> left16_, right16_;
  std::vector<double> leaf_value_;
  std::vector<TreeRef> refs_;
  // The walk layout (lgbm.cpp): 64-bit words; empty when a split feature is too large for it.
  std::vector<std::uint64_t, LineAllocator<std::uint64_t>> walk_;
  std::vector<std::int32_t> starts_;  // per tree: byte offset of its root, or ~(of its only leaf)
  // Every node of the layout shows a number as its threshold (none treats zero as missing, none
  // has a NaN threshold): a vector without NaN is then routed by one comparison at every node.
  bool ordered_ = false;
  double sigmoid_ = 1.0;
  std::uint64_t num_features_ = 0;
};

using LgbmResult = Result<LgbmModel, LgbmError>;

// Largest model file lgbm_load_file reads (1 GiB).
inline constexpr std::uint64_t kLgbmMaxFileBytes = std::uint64_t(1) << 30;

// Reads the whole file as UTF-8 text and parses it. Read errors: the system's text,
// "stream did not contain valid UTF-8", or "file is larger than 1073741824 bytes".
LgbmResult lgbm_load_file(const std::filesystem::path& path);
// Parses model text already in memory (UTF-8; invalid bytes are never white space). Errors are
// always Kind::Format. Only boosted models whose trees add up load: a header line
// "average_output" (a random forest, scored as the mean of its trees) is refused.
LgbmResult lgbm_parse(std::string_view text);

// The shared line source of lgbm_parse and lgbm_parse_tree: lines cut at line feeds, a final
// "\n" or "\r\n" removed; a last line without a line feed keeps a trailing "\r".
class LgbmLineSource {
 public:
  explicit LgbmLineSource(std::string_view text) : text_(text) {}
  // The next line, or false at the end of the text.
  bool next(std::string_view& line);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads one tree block whose "Tree=" line is `first_line`, consuming lines up to and including
// the empty line that ends the block. Errors are the message texts (without "model format: ").
Result<LgbmTree, std::string> lgbm_parse_tree(std::string_view first_line, LgbmLineSource& lines);

// The probability 1 / (1 + exp(-sigmoid * raw score)) for one feature vector (exp from
// vl/detmath.h: the same bits on every target). The vector may
// have any length: a split on a feature at or beyond its end sees a missing value (NaN).
// No allocation.
double lgbm_predict(const LgbmModel& model, std::span<const float> values);
// Sum of every tree's value in file order, starting from -0.0.
double lgbm_raw_score(const LgbmModel& model, std::span<const double> values);
// The leaf value one tree gives for the values (reference walk over the six lists).
double tree_value(const LgbmTree& tree, std::span<const double> values);

// Number lists of the tree keys: tokens split at runs of Unicode white space. The error is the
// text of the first bad token's parse error.
Result<std::vector<double>> parse_f64_list(std::string_view value);
Result<std::vector<std::int32_t>> parse_i32_list(std::string_view value);
Result<std::vector<std::uint32_t>> parse_u32_list(std::string_view value);
Result<std::vector<std::uint8_t>> parse_u8_list(std::string_view value);

// Single tokens (no white space allowed). Integer errors: "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in target type",
// "number too small to fit in target type". Float errors: "cannot parse float from empty
// string", "invalid float literal".
Result<double> parse_f64(std::string_view token);
Result<std::uint64_t> parse_u64(std::string_view token);

}  // namespace vl::model
