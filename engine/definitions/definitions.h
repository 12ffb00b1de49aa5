#pragma once
// Signed definitions: the maker's lists of known-good and known-bad SHA-256 hashes, delivered
// as a JSON envelope {"format":1,"payload_b64":...,"sig_b64":...} whose payload is signed with
// Ed25519. This file verifies envelopes, parses payloads, and keeps the verified envelope in
// the data folder ("C:\ProgramData\Vellacort\definitions.json").
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vl::definitions {

// Lower-case 64-digit SHA-256 texts; looks up by std::string_view as well.
using HashSet = std::set<std::string, std::less<>>;

struct Definitions {
  std::uint64_t version = 0;
  std::string created;  // the payload's text unchanged; empty when it has none
  HashSet allow;
  HashSet block;
};

// The largest stored copy that is read (the same cap as a download): 4 MiB.
inline constexpr std::uint64_t kMaxDefinitionsBytes = 4ull * 1024 * 1024;

// The verifying key built into this program (64 lower-case hexadecimal digits). It is a build
// setting (the CMake cache variable VL_DEFINITIONS_KEY), never changed at run time.
std::string_view builtin_definitions_key();

// Checks the envelope with the given key (hexadecimal text) and parses its payload. Errors are
// the fixed texts "bad public key hex", "bad public key length", "bad public key: ...",
// "envelope: ...", "unknown envelope format", "missing payload", "missing signature",
// "invalid base64 byte 0x..", "bad signature: ...", "SIGNATURE VERIFICATION FAILED",
// "payload: ...", "missing version", "allow: ..." / "block: ...".
Result<Definitions> verify_definitions(std::string_view key_hex, std::string_view envelope);
Result<Definitions> verify_definitions_builtin(std::string_view envelope);

// The payload's steps alone (no signature): JSON document, version, created, allow, block.
Result<Definitions> parse_definitions_payload(std::string_view payload);

// Standard alphabet; line feed, carriage return and '=' are skipped anywhere; any other byte
// outside the alphabet fails with "invalid base64 byte 0x..". Trailing bits are dropped.
Result<std::string> base64_decode(std::string_view text);
// Pairs of hexadecimal digits (either case); an odd length or a non-digit fails.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// The set under `key` of a payload object: missing or not an array gives the empty set; entries
// are trimmed and lower-cased and must be SHA-256 texts ("<key>: non-string entry",
// "<key>: not a sha256: <entry>").
Result<HashSet> parse_hash_array(const nlohmann::json& payload, std::string_view key);

// The stored copy and its temporary companion ("definitions.dat.tmp" beside it). On Windows
// the fixed Windows path; elsewhere the same name in the data folder.
std::filesystem::path stored_definitions_path();
std::filesystem::path stored_definitions_temp_path();

// Reads and verifies the stored copy with the built-in key. Missing or unreadable: none, and
// nothing printed. Present but rejected (or larger than kMaxDefinitionsBytes): one line
// "definitions: stored copy rejected (<error>); ignoring it" on `err`, and none.
std::optional<Definitions> load_stored_definitions();
std::optional<Definitions> load_stored_definitions(const std::filesystem::path& file, std::FILE* err);
std::optional<Definitions> load_stored_definitions(const std::filesystem::path& file,
                                                   std::string_view key_hex, std::FILE* err);

// Writes the envelope bytes to the temporary companion, then renames it over the stored copy.
// The data folder is created when missing. Result: none on success, else the system's error.
std::optional<std::string> store_definitions(std::string_view envelope);
std::optional<std::string> store_definitions(const std::filesystem::path& file,
                                             const std::filesystem::path& temp,
                                             std::string_view envelope);

}  // namespace vl::definitions
