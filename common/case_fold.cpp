/*
 * Lower-cases UTF-8 text one code point at a time and makes file name keys from it. simple_lower
 * searches a sorted table of ranges; unicode_lower feeds it code points decoded through UTF-16,
 * with a shortcut for pure ASCII; file_name_key folds only where file_names_fold_case() says so.
 */
#include "common/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/text.h"

namespace vl {
namespace {

// With step 2 only first, first + 2 and so on up to last get delta added; the code points between
// them stay as they are.
struct CaseRow {
  char32_t first, last;
  std::int32_t delta;
  std::uint32_t step;
};

constexpr CaseRow kRows[] = {
#include "common/case_table.tbl"
};

constexpr bool rows_sorted() {
  for (std::size_t i = 1; i < std::size(kRows); ++i)
    if (kRows[i].first <= kRows[i - 1].last) return false;
  return true;
}
static_assert(rows_sorted(), "case_table.tbl rows must be sorted and disjoint");

}  // namespace

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  auto it = std::upper_bound(std::begin(kRows), std::end(kRows), c,
                             [](char32_t v, const CaseRow& r) { return v < r.first; });
  if (it == std::begin(kRows)) return c;
  const CaseRow& r = *std::prev(it);
  if (c > r.last || (c - r.first) % r.step != 0) return c;
  // Unsigned addition wraps, so a negative delta subtracts.
  return char32_t(std::uint32_t(c) + std::uint32_t(r.delta));
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? char(c + 0x20) : c;
    return out;
  }
  const std::u16string units = utf8_to_utf16(text);  // invalid sequences already U+FFFD
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D801 DC00 gives 0x10000 + (1 << 10) + 0 = 0x10400. An unpaired
      // surrogate would skip this branch.
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00);
      ++i;
    }
    append_utf8(out, simple_lower(c));
  }
  return out;
}

std::string file_name_key(std::string_view path) {
  return file_names_fold_case() ? unicode_lower(path) : std::string(path);
}

}  // namespace vl
