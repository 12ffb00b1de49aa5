#pragma once
// JSON documents from disk or network: one parse entry with bounded nesting and error texts
// that end with the line and column of the fault ("... at line 3 column 7").
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.h"

namespace vl {

inline constexpr int kJsonMaxDepth = 128;

// Parses one whole document. Invalid UTF-8 inside strings, trailing characters and nesting
// deeper than kJsonMaxDepth are errors.
Result<nlohmann::json> parse_json(std::string_view text);

}  // namespace vl
