#include "common/json.h"

#include <string>

namespace vl {
namespace {

std::string position_text(std::string_view text, std::size_t byte_index) {
  // byte_index counts from 1 and points at the offending byte (or one past the end).
  std::size_t upto = byte_index == 0 ? 0 : std::min(byte_index - 1, text.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < upto; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  if (upto < text.size()) ++column;  // at the end of input: the last column read
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The library's message without its "[json.exception...] parse error at line x, column y: "
// prefix.
std::string detail(const char* what) {
  std::string s(what);
  std::size_t p = s.find("parse error");
  if (p != std::string::npos) {
    std::size_t colon = s.find(": ", p);
    if (colon != std::string::npos) return s.substr(colon + 2);
  }
  p = s.find("] ");
  return p == std::string::npos ? s : s.substr(p + 2);
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) {
  bool too_deep = false;
  auto limit = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kJsonMaxDepth) too_deep = true;
    return !too_deep;
  };
  try {
    nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), limit, true, false);
    if (too_deep) return err("recursion limit exceeded" + position_text(text, text.size() + 1));
    return v;
  } catch (const nlohmann::json::parse_error& e) {
    if (too_deep) return err("recursion limit exceeded" + position_text(text, e.byte));
    return err(detail(e.what()) + position_text(text, e.byte));
  } catch (const std::exception& e) {
    return err(detail(e.what()) + position_text(text, text.size() + 1));
  }
}

}  // namespace vl
