#pragma once
// JSON documents from disk or network: one parse entry with bounded nesting and error texts
// that end with the line and column of the fault ("... at line 3 column 7").
#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vl {

inline constexpr int kJsonMaxDepth = 128;

// Parses one whole document. Invalid UTF-8 inside strings, trailing characters and nesting
// deeper than kJsonMaxDepth are errors.
Result<nlohmann::json> parse_json(std::string_view text);

// " at line L column C" for the byte at `offset` (from 0) of the text: the ending of every JSON
// error message, so that errors found after parsing (a value of the wrong type) read the same.
std::string json_position(std::string_view text, std::size_t offset);

// Where a value of a document that parse_json accepted begins: the whole document's value when
// `element` is npos, else element `element` (from 0) of the document's top-level array. The
// offset of the end of the text when there is no such value.
std::size_t json_value_offset(std::string_view text, std::size_t element = std::string_view::npos);

}  // namespace vl
