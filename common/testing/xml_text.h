#pragma once
// Reading back XML that the code under test wrote: the character data of one element, with the
// five predefined entities (the only ones the product writes) turned back into characters.
#include <optional>
#include <string>
#include <string_view>

namespace vl::testing {

// The text with &amp; &lt; &gt; &quot; &apos; decoded; empty when a '&' begins anything else or
// a '<' stands in the text (not well-formed character data).
inline std::optional<std::string> xml_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '<') return std::nullopt;
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    bool known = false;
    for (auto [name, c] : kEntities)
      if (text.substr(i).starts_with(name)) {
        out += c;
        i += name.size();
        known = true;
        break;
      }
    if (!known) return std::nullopt;
  }
  return out;
}

// The decoded text of the only element named `name` (written without attributes); empty when
// there is not exactly one or its text is not well-formed.
inline std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  const auto start = xml.find(open);
  if (start == std::string_view::npos || xml.find(open, start + 1) != std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = xml.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return xml_unescape(xml.substr(from, end - from));
}

}  // namespace vl::testing
