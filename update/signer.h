#pragma once
// Whether an installer is signed by the maker, and the administrator's `check-signer`.
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/trust/trust.h"

namespace vl::update {

// Matched, lower-cased, anywhere in the signer's name.
inline constexpr std::string_view kMakerName = "quorvane";

// Yes only for a file that opens, carries a Valid signature with a signer name, and whose
// signer name, ASCII letters lower-cased, contains "quorvane".
bool verify_installer_signer(const trust::TrustVerifier& verifier, std::string_view path);
// The same check on a file the caller holds open (read through `file`, not reopened by name).
bool verify_installer_signer(const trust::TrustVerifier& verifier, std::string_view path, trust::NativeFile file);

// "status={} signer={} -> {}" (Valid/NotSigned/Invalid; None or Some("name"); ACCEPT or REJECT
// with their reasons), or "cannot open: {system text}".
std::string check_installer(const trust::TrustVerifier& verifier, std::string_view path);

// `check-signer <path>`: the line and "\n" on `out`; always 0.
int cmd_check_signer(const trust::TrustVerifier& verifier, std::string_view path, std::FILE* out);

}  // namespace vl::update
