#pragma once
// The HTTPS client and the preparation of data that leaves the machine.
//
// Everything sent to or fetched from the network goes through an `HttpsTransport`: GET for the
// update manifest, installers and definitions, POST of JSON for field reports. The system
// transport is WinHTTP on Windows (TLS on port 443) and libcurl over HTTPS elsewhere; failures
// on both read the same way ("WinHttpSendRequest failed (12029)"). Callers take the transport
// as a reference, so their tests can hand in a fake one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace vl::net {

// The client's error: one of three variants.
class UploadError {
 public:
  // A platform without an HTTPS client; the system transports never produce it.
  struct Unsupported {
    bool operator==(const Unsupported&) const = default;
  };
  // A failed WinHTTP call (its name, a fixed text such as "WinHttpSendRequest") and the system
  // error code read right after it. The libcurl transport maps its failures onto the same names
  // and codes.
  struct Win {
    std::string_view call;
    std::uint32_t code = 0;
    bool operator==(const Win&) const = default;
  };
  // A non-200 HTTP answer; 0 when a download passed the caller's byte limit.
  struct Status {
    std::uint32_t status = 0;
    bool operator==(const Status&) const = default;
  };

  UploadError(Unsupported v) : v_(v) {}
  UploadError(Win v) : v_(v) {}
  UploadError(Status v) : v_(v) {}

  const std::variant<Unsupported, Win, Status>& variant() const { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  // "uploading is Windows-only", "{call} failed ({code})", "the server answered {status}".
  std::string text() const;
  // The debug form naming the variant: "Unsupported", "Win(\"WinHttpOpen\", 5)" (quotes and
  // backslashes in the call's name escaped with a backslash), "Status(404)".
  std::string debug_text() const;

  bool operator==(const UploadError&) const = default;

 private:
  std::variant<Unsupported, Win, Status> v_;
};

inline std::ostream& operator<<(std::ostream& os, const UploadError& e) {
  return os << e.debug_text();
}

// Success of a POST (the response body is not read).
struct Posted {
  bool operator==(const Posted&) const = default;
};

// WinHTTP error codes that the libcurl transport reports as well.
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorWinHttpTimeout = 12002;
inline constexpr std::uint32_t kErrorWinHttpInternalError = 12004;
inline constexpr std::uint32_t kErrorWinHttpInvalidUrl = 12005;
inline constexpr std::uint32_t kErrorWinHttpUnrecognizedScheme = 12006;
inline constexpr std::uint32_t kErrorWinHttpNameNotResolved = 12007;
inline constexpr std::uint32_t kErrorWinHttpCannotConnect = 12029;
inline constexpr std::uint32_t kErrorWinHttpConnectionError = 12030;
inline constexpr std::uint32_t kErrorWinHttpInvalidServerResponse = 12152;
inline constexpr std::uint32_t kErrorWinHttpRedirectFailed = 12156;
inline constexpr std::uint32_t kErrorWinHttpSecureFailure = 12175;

// The field-report access key, sent in the `X-VLcheck-Key` header of every report.
inline constexpr std::string_view kIngestKey = "kestrel-plumb-7314";
// Where field reports go unless VLCHECK_INGEST_HOST says otherwise.
inline constexpr std::string_view kDefaultIngestHost = "ingest.vellacort.com";
// A download reads the body in pieces of this size.
inline constexpr std::size_t kReadPiece = 16384;
// The largest POST body: its length goes to the system as a 32-bit count.
inline constexpr std::uint64_t kMaxPostBody = 0xFFFFFFFFull;

// The network seam. Each call opens and closes its own connection; calls share nothing and may
// run on any thread at the same time.
class HttpsTransport {
 public:
  virtual ~HttpsTransport() = default;
  // GET https://host/path with the user agent "vlupdate". Only status 200 succeeds; a body
  // longer than `limit` bytes (exactly `limit` is accepted) ends the call with Status 0.
  virtual Result<std::string, UploadError> get(std::string_view host, std::string_view path,
                                               std::uint64_t limit) = 0;
  // POST of a JSON body to https://host/path with the user agent "vlcheck" and the headers
  // "Content-Type: application/json" and "X-VLcheck-Key: <ingest key>". Status 200 succeeds.
  virtual Result<Posted, UploadError> post_json(std::string_view host, std::string_view path,
                                                std::string_view body) = 0;
};

// A scripted transport for the tests of callers: answers by host and path and records every
// call. An unscripted address answers 404; a GET whose scripted body is longer than the
// caller's limit gives Status 0, as the system transports do.
class FakeHttps final : public HttpsTransport {
 public:
  struct Call {
    std::string method;  // "GET" or "POST"
    std::string host;
    std::string path;
    std::string body;         // POST only
    std::uint64_t limit = 0;  // GET only
  };
  // The answer to requests for host and path: a body (ignored for a POST) or an error.
  void answer(std::string host, std::string path, Result<std::string, UploadError> reply);
  std::vector<Call> calls() const;

  Result<std::string, UploadError> get(std::string_view host, std::string_view path,
                                       std::uint64_t limit) override;
  Result<Posted, UploadError> post_json(std::string_view host, std::string_view path,
                                        std::string_view body) override;

 private:
  const Result<std::string, UploadError>* find(std::string_view host, std::string_view path) const;

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Result<std::string, UploadError>> answers_;
  std::vector<Call> calls_;
};

// Settings of the system transport. The defaults are the product's; tests point the client at
// a local server with a port and a certificate of their own.
struct HttpsOptions {
  std::uint16_t port = 443;
  // A PEM file of certificates to trust instead of the system store; empty for the system
  // store. Honoured by the libcurl transport; WinHTTP always uses the system store.
  std::string ca_file;
};

// The platform's transport (WinHTTP or libcurl).
std::unique_ptr<HttpsTransport> make_system_https(HttpsOptions options = {});
// One shared system transport with the default options (it holds no state).
HttpsTransport& system_https();

// The two operations through the shared system transport.
Result<std::string, UploadError> https_get(std::string_view host, std::string_view path,
                                           std::uint64_t limit);
Result<Posted, UploadError> https_post_json(std::string_view host, std::string_view path,
                                            std::string_view body);

// Where field reports go: VLCHECK_INGEST_HOST (else the built-in host) and VLCHECK_INGEST_PATH
// (else "/"). A variable counts when it is set and is valid Unicode text, even when empty.
std::pair<std::string, std::string> ingest_endpoint();

// Hides the user name in a path: the folder after the first "\users\" (any letter case)
// becomes "<user>". Paths without such a folder come back unchanged.
std::string redact_user_path(std::string_view path);

// The values' IEEE 754 single-precision bits, 4 little-endian bytes each, as standard base64
// with "=" padding and no line breaks.
std::string base64_encode_f32(std::span<const float> values);

// A response body gathered under a byte limit. The storage never grows past the limit, so a
// hostile server cannot make the program hold more than the limit (plus one read piece).
class BoundedBody {
 public:
  explicit BoundedBody(std::uint64_t limit) : limit_(limit) {}
  // Appends the bytes; false (and the gathered bytes discarded) once the total passes the limit.
  bool append(const char* data, std::size_t n);
  bool exceeded() const { return exceeded_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }
  std::string take() { return std::move(bytes_); }

 private:
  std::uint64_t limit_;
  bool exceeded_ = false;
  std::string bytes_;
};

namespace detail {
// The value of an environment variable when it is set and is valid Unicode text (platform edge).
std::optional<std::string> env_text(const char* name);
}  // namespace detail

}  // namespace vl::net
