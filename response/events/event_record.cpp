/*
 * Stores event properties as raw bytes under their names and converts between those bytes and
 * integers or text. The typed setters encode a value and pass it to set(), which appends it to the
 * list that property() searches. The free functions decode the bytes a consumer gets back, so both
 * directions must keep the same little-endian layout.
 */
#include "response/events/event_record.h"

#include "common/text.h"

namespace vl::response::events {

// The first entry with the name decides, so setting a name again does not change what is returned.
std::optional<std::string> PropertyEvent::property(std::string_view name) const {
  for (const auto& [n, bytes] : props_)
    if (n == name) return bytes.empty() ? std::nullopt : std::optional<std::string>(bytes);
  return std::nullopt;
}

PropertyEvent& PropertyEvent::set(std::string name, std::string bytes) {
  props_.emplace_back(std::move(name), std::move(bytes));
  return *this;
}

PropertyEvent& PropertyEvent::set_u32(std::string name, std::uint32_t v) {
  std::string b(4, '\0');
  // Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b[i] = char((v >> (8 * i)) & 0xFF);
  return set(std::move(name), std::move(b));
}

PropertyEvent& PropertyEvent::set_u64(std::string name, std::uint64_t v) {
  std::string b(8, '\0');
  for (int i = 0; i < 8; ++i) b[i] = char((v >> (8 * i)) & 0xFF);
  return set(std::move(name), std::move(b));
}

PropertyEvent& PropertyEvent::set_text(std::string name, std::string_view utf8) {
  return set(std::move(name), utf16le_property(utf8));
}

std::string utf16le_property(std::string_view utf8) {
  std::u16string units = vl::utf8_to_utf16(utf8);
  std::string b;
  b.reserve(units.size() * 2 + 2);
  for (char16_t u : units) {
    b.push_back(char(u & 0xFF));
    b.push_back(char(u >> 8));
  }
  // The closing NUL unit means that even empty text gives two bytes, so property() does not take
  // it for missing.
  b.append(2, '\0');
  return b;
}

std::u16string utf16_units(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(char16_t(std::uint8_t(bytes[i]) | (std::uint16_t(std::uint8_t(bytes[i + 1])) << 8)));
  return units;
}

std::string property_string(std::string_view bytes) {
  // "A" in UTF-16LE is 41 00, and its zero second byte selects the UTF-16 branch; "AB" in 8-bit
  // text is 41 42.
  std::string text = (bytes.size() < 2 || bytes[1] != '\0') ? vl::utf8_lossy(bytes)
                                                            : vl::utf16_to_utf8(utf16_units(bytes));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::optional<std::uint32_t> le_u32(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(bytes[i]);
  return v;
}

std::optional<std::uint64_t> le_u64(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::uint8_t(bytes[i]);
  return v;
}

std::string_view base_name(std::string_view image) {
  auto cut = image.find_last_of("\\/");
  // A path ending in a separator gives an empty name.
  return cut == std::string_view::npos ? image : image.substr(cut + 1);
}

}  // namespace vl::response::events
