/*
 * Turns a signed JSON envelope into a version and two sets of hashes, and keeps the envelope on
 * disk. verify_definitions checks the key, the envelope's fields and the signature in a fixed
 * order, and only then hands the decoded payload to parse_definitions_payload. The stored copy is
 * the envelope itself, so each load repeats the whole verification. Failures travel as text, and
 * the first one found is the one returned.
 */
#include "engine/definitions/definitions.h"

#include <fmt/format.h>

#include <array>
#include <span>

#include "engine/definitions/ed25519.h"
#include "common/stored_file.h"
#include "common/data_dir.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/text.h"

namespace vl::definitions {
namespace {

// The signature library's text for a key or signature it cannot use.
constexpr const char* kSignatureError = "signature error";

// Returns -1 for a non-digit, which no valid digit can produce, so hex_decode only has to test for
// a negative value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '=' has no value here and gives -1, so base64_decode must skip padding before it calls this.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A JSON integer equal to 1 (1.0, "1" and other types are not).
bool is_integer_one(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 1;
  if (v.is_number_integer()) return v.get<std::int64_t>() == 1;
  return false;
}

// A view without a copy: the text must outlive the span made from it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A null stream means silence. The flush makes the line visible at once even when the stream is
// buffered.
void print_line(std::FILE* out, const std::string& line) {
  if (!out) return;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

// Empty text decodes to an empty vector and not to a failure, so an empty key is reported by
// verify_definitions as a bad length.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4a" gives 4 << 4 | 10 = 74.
    out.push_back(std::uint8_t(hi << 4 | lo));
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  std::string out;
  // Room for the longest possible result; the extra 3 covers what the division rounds away, so the
  // string does not grow while decoding.
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n' || c == '\r' || c == '=') continue;
    int v = base64_value(c);
    if (v < 0) return err(fmt::format("invalid base64 byte {:#04x}", unsigned(c)));
    // Each character adds 6 bits, and a byte is taken as soon as 8 are waiting. For "TWE=", 19 and
    // 22 make 1238 with 12 bits; 1238 >> 4 is 77, 'M'. The 4 left over and the next 6 give 97,
    // 'a', and the last 2 bits are dropped. At most 12 bits are ever needed, so the mask to 16
    // loses nothing still in use.
    acc = (acc << 6 | std::uint32_t(v)) & 0xffffu;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// One bad entry fails the whole list, so a caller never gets part of it. Entries that differ only
// in case or surrounding space become one.
Result<HashSet> parse_hash_array(const nlohmann::json& payload, std::string_view key) {
  HashSet set;
  if (!payload.is_object()) return set;
  auto it = payload.find(std::string(key));
  if (it == payload.end() || !it->is_array()) return set;
  for (const auto& entry : *it) {
    if (!entry.is_string()) return err(fmt::format("{}: non-string entry", key));
    // Normalising comes before the check, so the error shows the trimmed, lower-case text and not
    // the entry as written.
    std::string h = ascii_lower(trim(entry.get_ref<const std::string&>()));
    if (!is_sha256_hex(h)) return err(fmt::format("{}: not a sha256: {}", key, h));
    set.insert(std::move(h));
  }
  return set;
}

Result<Definitions> parse_definitions_payload(std::string_view payload) {
  auto doc = parse_json(payload);
  if (!doc) return err("payload: " + doc.error());
  const nlohmann::json& p = *doc;
  Definitions defs;
  const nlohmann::json* version = nullptr;
  // A payload that is not an object leaves version null and returns below, which is why the later
  // find calls can rely on having an object.
  if (p.is_object()) {
    auto it = p.find("version");
    if (it != p.end()) version = &*it;
  }
  if (!version) return err("missing version");
  if (version->is_number_unsigned()) {
    // The full unsigned 64-bit range is accepted. A negative number, 1.0 or "1" ends in the same
    // error as an absent version.
    defs.version = version->get<std::uint64_t>();
  } else if (version->is_number_integer() && version->get<std::int64_t>() >= 0) {
    defs.version = std::uint64_t(version->get<std::int64_t>());
  } else {
    return err("missing version");
  }
  auto created = p.find("created");
  // A created value of another type is ignored and leaves the text empty; unlike the version, it
  // is not required.
  if (created != p.end() && created->is_string()) defs.created = created->get<std::string>();
  // The allow list is parsed first, so its error wins when both lists are bad. A hash named in
  // both stays in both.
  auto allow = parse_hash_array(p, "allow");
  if (!allow) return err(allow.error());
  auto block = parse_hash_array(p, "block");
  if (!block) return err(block.error());
  defs.allow = std::move(*allow);
  defs.block = std::move(*block);
  return defs;
}

Result<Definitions> verify_definitions(std::string_view key_hex, std::string_view envelope) {
  // 1-2: the key.
  auto key_bytes = hex_decode(key_hex);
  if (!key_bytes) return err("bad public key hex");
  // The fixed-size span below requires exactly 32 bytes, so this test has to come before it.
  if (key_bytes->size() != 32) return err("bad public key length");
  std::span<const std::uint8_t, 32> key(key_bytes->data(), 32);
  if (!ed25519_point_valid(key)) return err(fmt::format("bad public key: {}", kSignatureError));

  // 3-4: the envelope.
  auto doc = parse_json(envelope);
  if (!doc) return err("envelope: " + doc.error());
  const nlohmann::json& env = *doc;
  if (!env.is_object()) return err("unknown envelope format");
  auto format = env.find("format");
  if (format == env.end() || !is_integer_one(*format)) return err("unknown envelope format");

  // 5-7: payload and signature bytes.
  auto payload_field = env.find("payload_b64");
  if (payload_field == env.end() || !payload_field->is_string()) return err("missing payload");
  // The payload is decoded before the signature field is looked up, so a bad payload byte is
  // reported even when sig_b64 is missing too.
  auto payload = base64_decode(payload_field->get_ref<const std::string&>());
  if (!payload) return err(payload.error());
  auto sig_field = env.find("sig_b64");
  if (sig_field == env.end() || !sig_field->is_string()) return err("missing signature");
  auto sig = base64_decode(sig_field->get_ref<const std::string&>());
  if (!sig) return err(sig.error());
  // As with the key, the length must be settled before the 64-byte span is built.
  if (sig->size() != 64) return err(fmt::format("bad signature: {}", kSignatureError));

  // 8: the signature over the payload bytes exactly as decoded.
  std::span<const std::uint8_t, 64> signature(as_bytes(*sig).data(), 64);
  // The payload is not parsed until this succeeds, so errors about its contents can only concern
  // signed data.
  if (!ed25519_verify(key, signature, *payload)) return err("SIGNATURE VERIFICATION FAILED");

  // 9-12: the payload.
  return parse_definitions_payload(*payload);
}

Result<Definitions> verify_definitions_builtin(std::string_view envelope) {
  return verify_definitions(builtin_definitions_key(), envelope);
}

std::filesystem::path stored_definitions_path() { return fixed_data_path("definitions.json"); }
std::filesystem::path stored_definitions_temp_path() { return fixed_data_path("definitions.dat.tmp"); }

// Inside this function the parameter err hides the err() helper, so the reason is gathered in
// problem and printed once at the end.
std::optional<Definitions> load_stored_definitions(const std::filesystem::path& file,
                                                   std::string_view key_hex, std::FILE* err) {
  FileRead read = read_file_capped(file, kMaxDefinitionsBytes);
  // No stored copy is the normal state before the first store, so it is passed over in silence.
  if (read.status == ReadStatus::unreadable) return std::nullopt;
  std::string problem;
  if (read.status == ReadStatus::too_large) {
    problem = fmt::format("stored file is larger than {} bytes", kMaxDefinitionsBytes);
  } else {
    auto defs = verify_definitions(key_hex, read.bytes);
    if (defs) return std::move(*defs);
    problem = defs.error();
  }
  print_line(err, fmt::format("definitions: stored copy rejected ({}); ignoring it\n", problem));
  return std::nullopt;
}

std::optional<Definitions> load_stored_definitions(const std::filesystem::path& file, std::FILE* err) {
  return load_stored_definitions(file, builtin_definitions_key(), err);
}

std::optional<Definitions> load_stored_definitions() {
  return load_stored_definitions(stored_definitions_path(), stderr);
}

// Each step returns its error at once, so a failed write never reaches the rename and the previous
// stored copy stays as it was. The envelope is written as given, without a check here; it is
// verified when it is loaded.
std::optional<std::string> store_definitions(const std::filesystem::path& file,
                                             const std::filesystem::path& temp,
                                             std::string_view envelope) {
  if (auto e = create_folders(file.parent_path())) return e;
  if (auto e = write_whole_file(temp, envelope)) return e;
  return rename_replacing(temp, file);
}

std::optional<std::string> store_definitions(std::string_view envelope) {
  return store_definitions(stored_definitions_path(), stored_definitions_temp_path(), envelope);
}

}  // namespace vl::definitions
