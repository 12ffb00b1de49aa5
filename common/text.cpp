/*
 * Checks, converts and trims text by stepping through it one encoded sequence at a time. UTF-8
 * validation, lossy repair, conversion to UTF-16 and trimming all rest on decode_one, so they
 * agree on where a bad sequence ends. The forward loops keep their index below the text size and
 * advance it by the reported length, which is at least 1 even for bad input, so they end. The
 * ASCII and XML helpers work on single bytes and leave those above 7F alone.
 */
#include "common/text.h"

#include <cstdint>

namespace vl {
namespace {

// Width of the sequence a lead byte starts (0 when it cannot start one).
int utf8_width(unsigned char b) {
  if (b < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so the range starts at C2. Continuation
  // bytes (80 to BF) fall through to 0.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  // F5 and above would encode values past U+10FFFF.
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Second-byte range of a lead byte (the rest are plain continuation bytes).
bool second_ok(unsigned char lead, unsigned char b) {
  // The narrowed ranges keep out what the lead byte alone cannot: overlong forms after E0 and F0,
  // surrogates after ED, and values past U+10FFFF after F4.
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return is_cont(b);
  }
}

// `cp` has a meaning only when `valid` is true, and `incomplete` only when it is false.
struct Step {
  bool valid;
  std::size_t len;  // bytes consumed (valid) or length of the invalid subpart
  bool incomplete;  // text ended inside a valid prefix
  char32_t cp;
};

// Needs i < s.size(). Bytes are tested in order and the first missing or wrong one ends the step,
// so `len` covers just the accepted prefix. For E2 82 78 the width is 3, 82 passes and 78 does
// not, so `len` is 2 and the next step starts at 78, which may be good text.
Step decode_one(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int w = utf8_width(b0);
  if (w == 1) return {true, 1, false, b0};
  if (w == 0) return {false, 1, false, 0};
  std::size_t n = s.size() - i;
  if (n < 2) return {false, 1, true, 0};
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (!second_ok(b0, b1)) return {false, 1, false, 0};
  // C3 A9 gives (03 << 6) | 29, which is E9.
  if (w == 2) return {true, 2, false, char32_t(((b0 & 0x1F) << 6) | (b1 & 0x3F))};
  if (n < 3) return {false, 2, true, 0};
  auto b2 = static_cast<unsigned char>(s[i + 2]);
  if (!is_cont(b2)) return {false, 2, false, 0};
  if (w == 3)
    return {true, 3, false, char32_t(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F))};
  if (n < 4) return {false, 3, true, 0};
  auto b3 = static_cast<unsigned char>(s[i + 3]);
  if (!is_cont(b3)) return {false, 3, false, 0};
  return {true, 4, false,
          char32_t(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F))};
}

// Decodes one scalar value at i, advancing i; invalid input yields U+FFFD.
char32_t next_cp(std::string_view s, std::size_t& i) {
  Step st = decode_one(s, i);
  i += st.len;
  return st.valid ? st.cp : U'\uFFFD';
}

}  // namespace

std::optional<Utf8Error> utf8_check(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Step st = decode_one(bytes, i);
    if (!st.valid) {
      Utf8Error e{i, {}};
      if (!st.incomplete) e.error_len = st.len;
      return e;
    }
    i += st.len;
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Error& e) {
  if (e.error_len)
    return "invalid utf-8 sequence of " + std::to_string(*e.error_len) + " bytes from index " +
           std::to_string(e.valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(e.valid_up_to);
}

// Expects a scalar value: utf16_to_utf8 replaces unpaired surrogates before it calls, since here
// they would come out as three-byte forms that utf8_check rejects.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  // Valid text is copied whole, so the slower rebuild runs only when something must be replaced.
  if (!utf8_check(bytes)) return std::string(bytes);
  std::string out;
  // One bad byte can become three, so the result may outgrow the input; the extra 8 is only a head
  // start.
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    Step st = decode_one(bytes, i);
    if (st.valid)
      out.append(bytes.substr(i, st.len));
    else
      out += "\xEF\xBF\xBD";
    i += st.len;
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // No step yields more units than it consumes bytes, so this is enough: four bytes give two
  // units, one bad byte gives one.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_cp(text, i);
    if (c >= 0x10000) {
      // The remaining 20 bits are split in half, ten for each surrogate.
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600 in hex. The extra increment below skips
      // the low surrogate, which would otherwise be replaced as unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    Step st = decode_one(text, j);
    // An invalid byte is content, not white space, so it stops the trimming and stays in the
    // result. The same holds at the other end.
    if (!st.valid || !is_unicode_whitespace(st.cp)) break;
    i += st.len;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Find the start of the last sequence (at most 4 bytes back).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(text[start])))
      --start;
    Step st = decode_one(text, start);
    // The sequence must also end exactly at `end`. For a space followed by a stray 80, the walk
    // back lands on the space, which decodes to length 1 and stops short of the end, so both bytes
    // are kept.
    if (!st.valid || start + st.len != end || !is_unicode_whitespace(st.cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough for UTF-8, because the bytes of a longer sequence are all 80 or
  // above and cannot equal one of these five characters.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The explicit range keeps the result independent of the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

namespace {
template <class S>
std::string native_to_utf8(const S& s) {
  // The branch not chosen is discarded at compile time, so the byte version need not compile for
  // wide strings.
  if constexpr (sizeof(typename S::value_type) == 2)
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
  else
    return utf8_lossy(std::string_view(s.data(), s.size()));
}
template <class S>
S utf8_to_native(std::string_view text) {
  if constexpr (sizeof(typename S::value_type) == 2) {
    std::u16string w = utf8_to_utf16(text);
    return S(w.begin(), w.end());
  } else {
    // Bytes go through unchanged here, valid UTF-8 or not, whereas the wide branch replaces
    // invalid sequences.
    return S(text);
  }
}
}  // namespace

// A name with invalid text comes back with U+FFFD in it, so the original path cannot be rebuilt
// from the result.
std::string path_text(const std::filesystem::path& p) { return native_to_utf8(p.native()); }

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(utf8_to_native<std::filesystem::path::string_type>(text));
}

void print_flushed(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace vl
