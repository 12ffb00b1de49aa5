// The HTTPS client on Windows: WinHTTP, TLS, one session, connection and request per call.
#include <windows.h>
#include <winhttp.h>

#include <array>
#include <vector>

#include "net/https.h"
#include "common/text.h"

namespace vl::net {

namespace detail {

std::optional<std::string> env_text(const char* name) {
  const std::u16string name16 = utf8_to_utf16(name);
  const auto* wname = reinterpret_cast<const wchar_t*>(name16.c_str());
  // Zero from the next call is ambiguous, so the last error is cleared first. Otherwise a stale
  // ERROR_ENVVAR_NOT_FOUND from earlier work could make a set variable look missing.
  SetLastError(ERROR_SUCCESS);
  DWORD need = GetEnvironmentVariableW(wname, nullptr, 0);
  if (need == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();  // set and empty
  }
  // need counts the terminating null, while a successful second call returns the length without
  // it. A good read therefore has n below need, and a value that has grown reports a size that
  // does not fit.
  std::vector<wchar_t> buf(need);
  DWORD n = GetEnvironmentVariableW(wname, buf.data(), need);
  if (n >= need) return std::nullopt;  // changed between the two calls
  // Text with an unpaired surrogate is not valid Unicode and does not count.
  for (DWORD i = 0; i < n; ++i) {
    const wchar_t c = buf[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < n && buf[i + 1] >= 0xDC00 && buf[i + 1] <= 0xDFFF) {
        // Steps over the low half of a valid pair. Left to the next pass, it would be taken for an
        // unpaired surrogate and the whole value rejected.
        ++i;
        continue;
      }
      return std::nullopt;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
  }
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
}

}  // namespace detail

namespace {

std::wstring wide(std::string_view text) {
  const std::u16string w = utf8_to_utf16(text);
  // wchar_t is 16 bits on Windows, so copying unit by unit keeps surrogate pairs intact.
  return std::wstring(w.begin(), w.end());
}

// A WinHTTP handle, closed when it goes out of scope. Declared in the order of opening, so the
// handles close in reverse order (request, connection, session) on every path.
struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// Must be called directly after the failing function, before another system call can replace the
// thread's last error. In the return statements the code is read before the Handle destructors
// run. call is stored as a view, so it has to be a string literal or otherwise outlive the error.
UploadError failed(const char* call) {
  const DWORD code = GetLastError();
  return UploadError(UploadError::Win{call, std::uint32_t(code)});
}

// Each request runs open, WinHttpSendRequest, then receive, and a GET goes on to read the body.
// The handles are locals of the call and options_ is only read, so concurrent calls do not disturb
// each other.
class WinHttpTransport final : public HttpsTransport {
 public:
  explicit WinHttpTransport(HttpsOptions options) : options_(std::move(options)) {}

  Result<std::string, UploadError> get(std::string_view host, std::string_view path,
                                       std::uint64_t limit) override {
    Handle session, connection, request;
    if (auto e = open(session, connection, request, L"vlupdate", L"GET", host, path)) {
      return Err{std::move(*e)};
    }
    if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                            0, 0, 0)) {
      return Err{failed("WinHttpSendRequest")};
    }
    // The response has to be received before WinHttpReadData may be used, and a status other than
    // 200 ends the call without reading the body.
    if (auto e = receive(request)) return Err{std::move(*e)};

    BoundedBody body(limit);
    std::vector<char> piece(kReadPiece);
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(request.h, piece.data(), DWORD(piece.size()), &got)) {
        return Err{failed("WinHttpReadData")};
      }
      // A successful read of zero bytes marks the end of the response.
      if (got == 0) break;
      // Stops at the first piece that passes the limit instead of draining the rest. Returning
      // closes the handles and so abandons the transfer.
      if (!body.append(piece.data(), got)) return Err{UploadError(UploadError::Status{0})};
    }
    return body.take();
  }

  Result<Posted, UploadError> post_json(std::string_view host, std::string_view path,
                                        std::string_view body) override {
    if (body.size() > kMaxPostBody) {
      // The length goes to the system as a 32-bit count; a longer body would be cut short.
      return Err{UploadError(UploadError::Win{"WinHttpSendRequest", kErrorInvalidParameter})};
    }
    Handle session, connection, request;
    if (auto e = open(session, connection, request, L"vlcheck", L"POST", host, path)) {
      return Err{std::move(*e)};
    }
    const std::wstring headers = wide("Content-Type: application/json\r\nX-VLcheck-Key: " +
                                      std::string(kIngestKey) + "\r\n");
    const DWORD length = DWORD(body.size());
    // The header length of -1 makes WinHTTP measure the null-terminated string itself. Passing
    // length twice, as the size of the supplied data and as the total, means the whole body goes
    // with this call and no WinHttpWriteData follows. The earlier size check keeps the narrowing
    // to DWORD lossless.
    if (!WinHttpSendRequest(request.h, headers.c_str(), DWORD(-1),
                            const_cast<char*>(body.data()), length, length, 0)) {
      return Err{failed("WinHttpSendRequest")};
    }
    if (auto e = receive(request)) return Err{std::move(*e)};
    return Posted{};
  }

 private:
  // Fills the caller's handles in order, each built on the one before. They belong to the caller,
  // so they stay open after success, and if a later step fails those already opened are closed
  // when the caller returns.
  std::optional<UploadError> open(Handle& session, Handle& connection, Handle& request,
                                  const wchar_t* agent, const wchar_t* verb,
                                  std::string_view host, std::string_view path) {
    session.h = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    if (session.h == nullptr) return failed("WinHttpOpen");
    // WinHTTP wants null-terminated wide text, which a string_view does not guarantee, hence the
    // named copy.
    const std::wstring whost = wide(host);
    connection.h = WinHttpConnect(session.h, whost.c_str(), INTERNET_PORT(options_.port), 0);
    if (connection.h == nullptr) return failed("WinHttpConnect");
    const std::wstring wpath = wide(path);
    // WINHTTP_FLAG_SECURE is what selects TLS. The port alone does not, so without the flag the
    // request would go out as plain HTTP even to 443.
    request.h = WinHttpOpenRequest(connection.h, verb, wpath.c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   WINHTTP_FLAG_SECURE);
    if (request.h == nullptr) return failed("WinHttpOpenRequest");
    return std::nullopt;
  }

  // Waits for the answer; nothing when its status is 200.
  static std::optional<UploadError> receive(Handle& request) {
    if (!WinHttpReceiveResponse(request.h, nullptr)) return failed("WinHttpReceiveResponse");
    DWORD status = 0;
    DWORD size = sizeof status;
    // The number flag makes WinHTTP write the status as a DWORD instead of text, so size must hold
    // the size of that DWORD on entry.
    if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return failed("WinHttpQueryHeaders");
    }
    if (status != 200) return UploadError(UploadError::Status{std::uint32_t(status)});
    return std::nullopt;
  }

  HttpsOptions options_;
};

}  // namespace

std::unique_ptr<HttpsTransport> make_system_https(HttpsOptions options) {
  return std::make_unique<WinHttpTransport>(std::move(options));
}

}  // namespace vl::net
