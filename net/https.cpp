/*
 * Implements the platform-neutral part of the HTTPS client: error texts, calls through one shared
 * transport, preparation of report data, a scripted transport and a size-limited body buffer.
 * https_get and https_post_json go through system_https, which creates the transport on first use
 * and hands the same object to later callers. FakeHttps guards its scripted answers and its call
 * log with one mutex, so a request is logged and answered as a single step. BoundedBody takes a
 * download piece by piece, and once it has refused a piece it refuses whatever follows.
 */
#include "net/https.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"

namespace vl::net {

namespace {

// std::visit needs an overload for each alternative of the variant, so a new kind of UploadError
// does not compile until both this visitor and DebugOf handle it.
struct TextOf {
  std::string operator()(const UploadError::Unsupported&) const {
    return "uploading is Windows-only";
  }
  std::string operator()(const UploadError::Win& w) const {
    return fmt::format("{} failed ({})", w.call, w.code);
  }
  std::string operator()(const UploadError::Status& s) const {
    return fmt::format("the server answered {}", s.status);
  }
};

struct DebugOf {
  std::string operator()(const UploadError::Unsupported&) const { return "Unsupported"; }
  std::string operator()(const UploadError::Win& w) const {
    std::string call;
    for (char c : w.call) {
      // The backslash goes in before the character it protects, so a call named a"b with code 5
      // reads Win("a\"b", 5).
      if (c == '"' || c == '\\') call += '\\';
      call += c;
    }
    return fmt::format("Win(\"{}\", {})", call, w.code);
  }
  std::string operator()(const UploadError::Status& s) const {
    return fmt::format("Status({})", s.status);
  }
};

}  // namespace

std::string UploadError::text() const { return std::visit(TextOf{}, v_); }
std::string UploadError::debug_text() const { return std::visit(DebugOf{}, v_); }

HttpsTransport& system_https() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const std::unique_ptr<HttpsTransport> transport = make_system_https();
  return *transport;
}

Result<std::string, UploadError> https_get(std::string_view host, std::string_view path,
                                           std::uint64_t limit) {
  return system_https().get(host, path, limit);
}

Result<Posted, UploadError> https_post_json(std::string_view host, std::string_view path,
                                            std::string_view body) {
  return system_https().post_json(host, path, body);
}

std::pair<std::string, std::string> ingest_endpoint() {
  std::optional<std::string> host = detail::env_text("VLCHECK_INGEST_HOST");
  std::optional<std::string> path = detail::env_text("VLCHECK_INGEST_PATH");
  // Host and path fall back independently. The test is whether the optional holds a value, not
  // whether the text has length.
  return {host ? std::move(*host) : std::string(kDefaultIngestHost),
          path ? std::move(*path) : std::string("/")};
}

std::string redact_user_path(std::string_view path) {
  constexpr std::string_view kUsers = "\\users\\";
  // The search runs on the lowered copy but the result is cut from the original, so the offsets
  // fit only while ascii_lower keeps the length.
  const std::string lower = ascii_lower(path);
  const std::size_t at = lower.find(kUsers);
  if (at == std::string::npos) return std::string(path);
  const std::size_t user = at + kUsers.size();
  std::string out(path.substr(0, user));
  out += "<user>";
  // For C:\Users\ann\x.txt, user is 9 and next is 12, giving C:\Users\<user>\x.txt. With no later
  // backslash, everything after the prefix is replaced.
  const std::size_t next = path.find('\\', user);
  if (next != std::string_view::npos) out += path.substr(next);
  return out;
}

std::string base64_encode_f32(std::span<const float> values) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  bytes.reserve(values.size() * 4);
  for (float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Shifting the integer yields the low byte first whatever the byte order of the host: 1.0f is
    // 0x3F800000 and becomes 00 00 80 3F, encoded as AACAPw==.
    for (int i = 0; i < 4; ++i) bytes.push_back(char((bits >> (8 * i)) & 0xFF));
  }
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast through uint8_t matters where char is signed: a byte of 0x80 or above would
    // otherwise sign-extend and overwrite the neighbouring bits of n.
    const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                            std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                            std::uint32_t(std::uint8_t(bytes[i + 2]));
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One or two bytes can remain, since the total is a multiple of 4 and not always of 3. One byte
  // gives two characters and "==", two give three characters and "=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void FakeHttps::answer(std::string host, std::string path, Result<std::string, UploadError> reply) {
  std::lock_guard lock(mu_);
  answers_.insert_or_assign({std::move(host), std::move(path)}, std::move(reply));
}

std::vector<FakeHttps::Call> FakeHttps::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The caller must already hold mu_ and keep it while using the pointer, because answer() may
// overwrite the entry. Locking here as well would deadlock, as std::mutex is not recursive.
const Result<std::string, UploadError>* FakeHttps::find(std::string_view host,
                                                          std::string_view path) const {
  auto it = answers_.find({std::string(host), std::string(path)});
  return it == answers_.end() ? nullptr : &it->second;
}

Result<std::string, UploadError> FakeHttps::get(std::string_view host, std::string_view path,
                                                std::uint64_t limit) {
  std::lock_guard lock(mu_);
  // Logged before the lookup, so requests that end in an error also show up in calls().
  calls_.push_back({"GET", std::string(host), std::string(path), "", limit});
  const auto* reply = find(host, path);
  if (reply == nullptr) return Err{UploadError(UploadError::Status{404})};
  if (!reply->ok()) return Err{reply->error()};
  if (reply->value().size() > limit) return Err{UploadError(UploadError::Status{0})};
  return reply->value();
}

Result<Posted, UploadError> FakeHttps::post_json(std::string_view host, std::string_view path,
                                                 std::string_view body) {
  std::lock_guard lock(mu_);
  calls_.push_back({"POST", std::string(host), std::string(path), std::string(body), 0});
  const auto* reply = find(host, path);
  if (reply == nullptr) return Err{UploadError(UploadError::Status{404})};
  if (!reply->ok()) return Err{reply->error()};
  return Posted{};
}

bool BoundedBody::append(const char* data, std::size_t n) {
  if (exceeded_) return false;
  // Subtracting cannot wrap because the size never exceeds the limit, whereas adding n first could
  // overflow. With limit 10 and 8 bytes held, 2 more fit and 3 are refused.
  if (n > limit_ - bytes_.size()) {
    exceeded_ = true;
    // Swapping with a temporary releases the storage, which clear() need not do.
    std::string().swap(bytes_);
    return false;
  }
  const std::size_t needed = bytes_.size() + n;
  if (needed > bytes_.capacity()) {
    // Grow geometrically but never past the limit. A fresh string is reserved so that the
    // library's own doubling of the old capacity cannot overshoot.
    const std::uint64_t doubled = std::uint64_t(bytes_.capacity()) * 2;
    // With capacity 16384, limit 20000 and 17000 needed, doubling gives 32768 and the target
    // becomes 20000. The cap cannot fall below needed, which was checked against the limit above.
    const std::size_t target = std::size_t(std::min<std::uint64_t>(
        limit_, std::max<std::uint64_t>(needed, doubled)));
    std::string next;
    next.reserve(target);
    next.append(bytes_);
    bytes_.swap(next);
  }
  bytes_.append(data, n);
  return true;
}

}  // namespace vl::net
