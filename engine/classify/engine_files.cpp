/*
 * Turns the text of the engine's side files into thresholds, mask indices and hash lists. The two
 * JSON forms fail as a whole at the first bad value, with an error text for the user, while the
 * line-based lists skip whatever does not fit. No file is opened here, and parse_mask leaves the
 * comparison with the model's width to its caller.
 */
#include "engine/classify/engine_files.h"

#include "common/hex.h"
#include "common/json.h"
#include "common/numfmt.h"
#include "common/text.h"

namespace vl::classify {
namespace {

// How the JSON library names a value's type in "invalid type" messages.
std::string type_word(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::string: return "string \"" + v.get<std::string>() + "\"";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + json_number(v.get<double>()) + "`";
    default: return "value";
  }
}

// A final line break adds no empty line: "a\n" gives "a" alone, while "a\n\nb" gives "a", "" and
// "b". The views point into `text`.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

Result<Thresholds> parse_thresholds(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return err("thresholds: " + doc.error());
  Thresholds t;
  for (const char* key : {"t_block", "t_allow"}) {
    const nlohmann::json& j = *doc;
    // A document that is not an object is never searched by key and gets the same message as a
    // missing key. As t_block is looked up first, it is the one named when both are absent.
    auto it = j.is_object() ? j.find(key) : j.end();
    if (!j.is_object() || it == j.end() || !it->is_number())
      return err(std::string("thresholds: missing numeric '") + key + "'");
    (std::string_view(key) == "t_block" ? t.t_block : t.t_allow) = it->get<double>();
  }
  return t;
}

Result<Thresholds> check_thresholds(const Thresholds& t) {
  // Written as what must hold, so a NaN in either field fails too. An allow of 0.2 with a block of
  // 0.8 passes; 0.9 with 0.5 does not.
  if (t.t_allow <= t.t_block && t.t_allow >= 0 && t.t_allow <= 1) return t;
  return err("thresholds: invalid t_allow " + plain_number(t.t_allow) + " / t_block " +
             plain_number(t.t_block));
}

Result<std::vector<std::uint64_t>> parse_mask(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return err(doc.error());
  // Type errors end with the position of the offending value, as parse errors do.
  if (!doc->is_array())
    return err("invalid type: " + type_word(*doc) + ", expected a sequence" +
               json_position(text, json_value_offset(text)));
  std::vector<std::uint64_t> out;
  out.reserve(doc->size());
  for (const auto& v : *doc) {
    // The parser stores non-negative integers as unsigned, so -1 is a number of the right kind
    // with an invalid value, while 1.5 or a string has an invalid type.
    if (!v.is_number_unsigned()) {
      const char* what = v.is_number_integer() ? "invalid value: " : "invalid type: ";
      // Each earlier element was pushed, so out.size() is the index of the bad one: in [3, 5, -1]
      // it is 2.
      return err(what + type_word(v) + ", expected u64" + json_position(text, json_value_offset(text, out.size())));
    }
    out.push_back(v.get<std::uint64_t>());
  }
  return out;
}

std::set<std::string> load_hash_list(std::string_view text) {
  std::set<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    std::string entry = ascii_lower(trim(line));
    // The set merges repeated hashes, and blank or comment lines drop out because they are not
    // hashes.
    if (is_sha256_hex(entry)) out.insert(std::move(entry));
  });
  return out;
}

std::vector<std::string> list_file_entries(std::string_view text, bool require_hex) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    // With no "#" the find returns npos and the whole line is kept. Cutting before trimming also
    // removes the spaces in front of a comment.
    std::string entry = ascii_lower(trim(line.substr(0, line.find('#'))));
    // Unlike the known-good set, this keeps the file's order and its duplicates.
    if (entry.size() == 64 && (!require_hex || is_sha256_hex(entry))) out.push_back(std::move(entry));
  });
  return out;
}

}  // namespace vl::classify
