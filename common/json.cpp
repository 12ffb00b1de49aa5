#include "common/json.h"

#include <algorithm>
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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// The offset just past the value that begins at i, in valid JSON: a string, an array or object
// with everything inside it, or a literal or number.
std::size_t skip_value(std::string_view text, std::size_t i) {
  std::size_t depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      while (++i < text.size() && text[i] != '"')
        if (text[i] == '\\') ++i;
      if (depth == 0) return std::min(i + 1, text.size());
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;  // a literal or number ends at its array's end
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || is_space(c))) {
      return i;
    }
  }
  return text.size();
}

}  // namespace

std::string json_position(std::string_view text, std::size_t offset) {
  return position_text(text, std::min(offset, text.size()) + 1);
}

std::size_t json_value_offset(std::string_view text, std::size_t element) {
  std::size_t i = 0;
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;  // the parser skips a byte order mark
  i = skip_space(text, i);
  if (element == std::string_view::npos) return i;
  if (i >= text.size() || text[i] != '[') return text.size();
  i = skip_space(text, i + 1);
  for (std::size_t k = 0; k < element && i < text.size() && text[i] != ']'; ++k) {
    i = skip_space(text, skip_value(text, i));
    if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
  }
  return i < text.size() && text[i] != ']' ? i : text.size();
}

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
