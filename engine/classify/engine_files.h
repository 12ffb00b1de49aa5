#pragma once
// Parsers of the engine's small side files: thresholds, feature mask and hash lists.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vl::classify {

struct Thresholds {
  double t_block = 1.0;
  double t_allow = 0.0;
};

// A JSON object with numeric `t_block` and `t_allow` (integers read as doubles). Errors:
// "thresholds: <parser message>", "thresholds: missing numeric 't_block'" (or 't_allow').
// The range is not checked here.
Result<Thresholds> parse_thresholds(std::string_view text);
// The loader's range rule: 0 <= t_allow <= 1 and t_allow <= t_block. Error:
// "thresholds: invalid t_allow <a> / t_block <b>".
Result<Thresholds> check_thresholds(const Thresholds& t);

// One JSON array of non-negative integers that fit in 64 bits. The error is the parser's
// message, or a type error such as "invalid type: map, expected a sequence"; both end with
// " at line L column C" (for a type error, the first byte of the offending value). Callers add
// their prefix.
Result<std::vector<std::uint64_t>> parse_mask(std::string_view text);

// Known-good list: lines split at "\n" (one trailing "\r" dropped), trimmed, ASCII lower-cased,
// kept when exactly 64 hexadecimal digits.
std::set<std::string> load_hash_list(std::string_view text);

// The protection options' list files: as above, but each line is first cut at its first "#",
// and with `require_hex` false any 64-byte entry is kept.
std::vector<std::string> list_file_entries(std::string_view text, bool require_hex);

}  // namespace vl::classify
