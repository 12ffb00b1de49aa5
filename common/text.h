#pragma once
// Text helpers: UTF-8 / UTF-16 conversion, validation, Unicode white-space trimming.
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl {

// Where a byte string stops being valid UTF-8. `error_len` is the length of the invalid
// sequence, or empty when the text ends inside an otherwise valid sequence.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

std::optional<Utf8Error> utf8_check(std::string_view bytes);
// "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I"
std::string utf8_error_text(const Utf8Error& e);
// The text with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

std::u16string utf8_to_utf16(std::string_view text);  // invalid input decoded lossily
std::string utf16_to_utf8(std::u16string_view text);  // unpaired surrogates become U+FFFD

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t c);

bool is_unicode_whitespace(char32_t c);
// Strips leading and trailing Unicode white space (the White_Space property).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

std::string ascii_lower(std::string_view text);
// The text as XML character data or attribute value: & < > " ' as their five entities.
std::string xml_escape(std::string_view text);
bool starts_with_ci(std::string_view text, std::string_view prefix);  // ASCII case-insensitive

// Paths as UTF-8 text and back (wide paths on Windows, byte paths elsewhere).
std::string path_text(const std::filesystem::path& p);
std::filesystem::path path_from_utf8(std::string_view text);

// Writes the text to the stream and flushes it, so that a reader of the stream sees each message
// as it is printed.
void print_flushed(std::FILE* out, std::string_view text);

}  // namespace vl
