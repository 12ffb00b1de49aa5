// The HTTPS client on Linux: libcurl over HTTPS, behaving as the WinHTTP client does (HTTP/1.1,
// redirects followed, only status 200 succeeds, WinHTTP's default time-outs) and reporting its
// failures with the WinHTTP call names and error codes.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>

#include "net/https.h"
#include "common/text.h"

namespace vl::net {

namespace detail {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || utf8_check(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace detail

namespace {

// WinHTTP's defaults: 60 s to connect, 30 s for each send and receive.
constexpr long kConnectTimeoutMs = 60000;
constexpr long kStallSeconds = 30;
constexpr long kMaxRedirects = 10;

// libcurl, loaded by the first request rather than at start: with the thirty-odd libraries it
// needs, mapping and relocating it would be most of the start-up of every run of the programs,
// and most runs (check-signer, scans, restore) never go to the network.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) setopt = nullptr;
  decltype(&::curl_easy_getinfo) getinfo = nullptr;
  decltype(&::curl_easy_perform) perform = nullptr;
  decltype(&::curl_easy_cleanup) cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

template <class F>
bool resolve(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

// The library, initialised; null when it cannot be loaded.
const Curl* curl() {
  static const Curl* const loaded = []() -> const Curl* {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static Curl c;
    if (!resolve(lib, "curl_global_init", c.global_init) || !resolve(lib, "curl_easy_init", c.easy_init) ||
        !resolve(lib, "curl_easy_setopt", c.setopt) || !resolve(lib, "curl_easy_getinfo", c.getinfo) ||
        !resolve(lib, "curl_easy_perform", c.perform) || !resolve(lib, "curl_easy_cleanup", c.cleanup) ||
        !resolve(lib, "curl_slist_append", c.slist_append) || !resolve(lib, "curl_slist_free_all", c.slist_free_all) ||
        c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return nullptr;
    return &c;
  }();
  return loaded;
}

struct Easy {
  const Curl& api;
  CURL* h = api.easy_init();
  curl_slist* headers = nullptr;
  explicit Easy(const Curl& c) : api(c) {}
  ~Easy() {
    if (headers) api.slist_free_all(headers);
    if (h) api.cleanup(h);
  }
};

// How far one transfer came, to name the WinHTTP call that would have failed.
struct Progress {
  bool got_headers = false;  // the response's status line arrived
  bool stopped_on_status = false;
  BoundedBody* body = nullptr;  // null for a POST, whose response body is not read
  CURL* h = nullptr;
  const Curl* api = nullptr;
};

std::size_t on_header(char*, std::size_t size, std::size_t n, void* user) {
  static_cast<Progress*>(user)->got_headers = true;
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* p = static_cast<Progress*>(user);
  long code = 0;
  p->api->getinfo(p->h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200 || p->body == nullptr) {
    // Nothing more is read: the status decides.
    p->stopped_on_status = true;
    return 0;
  }
  if (!p->body->append(data, size * n)) return 0;
  return size * n;
}

UploadError::Win win_error(CURLcode rc, const Progress& p) {
  std::uint32_t code = kErrorWinHttpInternalError;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: code = kErrorWinHttpNameNotResolved; break;
    case CURLE_COULDNT_CONNECT: code = kErrorWinHttpCannotConnect; break;
    case CURLE_OPERATION_TIMEDOUT: code = kErrorWinHttpTimeout; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE: code = kErrorWinHttpSecureFailure; break;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: code = kErrorWinHttpConnectionError; break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: code = kErrorWinHttpInvalidServerResponse; break;
    case CURLE_TOO_MANY_REDIRECTS: code = kErrorWinHttpRedirectFailed; break;
    case CURLE_URL_MALFORMAT: code = kErrorWinHttpInvalidUrl; break;
    case CURLE_UNSUPPORTED_PROTOCOL: code = kErrorWinHttpUnrecognizedScheme; break;
    case CURLE_OUT_OF_MEMORY: code = kErrorNotEnoughMemory; break;
    default: break;
  }
  // WinHTTP connects (and resolves and shakes hands) when the request is sent, waits for the
  // status line in WinHttpReceiveResponse and reads the body with WinHttpReadData.
  const char* call = "WinHttpSendRequest";
  if (p.got_headers) {
    call = "WinHttpReadData";
  } else {
    switch (rc) {
      case CURLE_GOT_NOTHING:
      case CURLE_RECV_ERROR:
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_TOO_MANY_REDIRECTS:
      case CURLE_PARTIAL_FILE: call = "WinHttpReceiveResponse"; break;
      default: break;
    }
  }
  return UploadError::Win{call, code};
}

class CurlTransport final : public HttpsTransport {
 public:
  explicit CurlTransport(HttpsOptions options) : options_(std::move(options)) {}

  Result<std::string, UploadError> get(std::string_view host, std::string_view path,
                                       std::uint64_t limit) override {
    BoundedBody body(limit);
    Progress p;
    p.body = &body;
    std::optional<UploadError> e = run(host, path, "vlupdate", nullptr, p);
    if (e) return Err{std::move(*e)};
    if (body.exceeded()) return Err{UploadError(UploadError::Status{0})};
    return body.take();
  }

  Result<Posted, UploadError> post_json(std::string_view host, std::string_view path,
                                        std::string_view body) override {
    if (body.size() > kMaxPostBody) {
      return Err{UploadError(UploadError::Win{"WinHttpSendRequest", kErrorInvalidParameter})};
    }
    Progress p;
    std::optional<UploadError> e = run(host, path, "vlcheck", &body, p);
    if (e) return Err{std::move(*e)};
    return Posted{};
  }

 private:
  // One request; nothing when the answer was 200 and the body (for a GET) fitted.
  std::optional<UploadError> run(std::string_view host, std::string_view path,
                                 const char* agent, const std::string_view* post_body,
                                 Progress& p) {
    const Curl* api = curl();
    if (api == nullptr) return UploadError(UploadError::Win{"WinHttpOpen", kErrorWinHttpInternalError});
    Easy easy(*api);
    if (easy.h == nullptr) return UploadError(UploadError::Win{"WinHttpOpen", kErrorNotEnoughMemory});
    CURL* h = easy.h;
    p.h = h;
    p.api = api;
    std::string url = "https://";
    url.append(host);
    if (options_.port != 443) url += ":" + std::to_string(options_.port);
    url.append(path);

    api->setopt(h, CURLOPT_URL, url.c_str());
    api->setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    api->setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    api->setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api->setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    api->setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    api->setopt(h, CURLOPT_USERAGENT, agent);
    api->setopt(h, CURLOPT_NOSIGNAL, 1L);
    api->setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    api->setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api->setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    api->setopt(h, CURLOPT_FORBID_REUSE, 1L);
    api->setopt(h, CURLOPT_BUFFERSIZE, long(kReadPiece));
    api->setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    api->setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) {
      api->setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
      api->setopt(h, CURLOPT_CAPATH, nullptr);
    }
    api->setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    api->setopt(h, CURLOPT_HEADERDATA, &p);
    api->setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    api->setopt(h, CURLOPT_WRITEDATA, &p);
    if (post_body != nullptr) {
      const std::string key_header = "X-VLcheck-Key: " + std::string(kIngestKey);
      for (const char* line : {"Content-Type: application/json", key_header.c_str(), "Expect:"}) {
        curl_slist* next = api->slist_append(easy.headers, line);
        if (next == nullptr) {
          return UploadError(UploadError::Win{"WinHttpSendRequest", kErrorNotEnoughMemory});
        }
        easy.headers = next;
      }
      api->setopt(h, CURLOPT_HTTPHEADER, easy.headers);
      api->setopt(h, CURLOPT_POST, 1L);
      api->setopt(h, CURLOPT_POSTFIELDS, post_body->data());
      api->setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post_body->size()));
    } else {
      api->setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = api->perform(h);
    const bool stopped_by_us =
        rc == CURLE_WRITE_ERROR && (p.stopped_on_status || (p.body && p.body->exceeded()));
    if (rc != CURLE_OK && !stopped_by_us) return UploadError(win_error(rc, p));
    long code = 0;
    api->getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return UploadError(UploadError::Status{std::uint32_t(code)});
    return std::nullopt;
  }

  HttpsOptions options_;
};

}  // namespace

std::unique_ptr<HttpsTransport> make_system_https(HttpsOptions options) {
  return std::make_unique<CurlTransport>(std::move(options));
}

}  // namespace vl::net
