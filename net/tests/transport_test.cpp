// The libcurl HTTPS client end to end against a small TLS server on a loopback socket, with a
// self-signed certificate made by the test and trusted through the client's options.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/https.h"
#include "common/testing/test_temp_dir.h"

using namespace vl::scanner;

namespace {

struct Request {
  std::string method;
  std::string path;
  std::string head;  // the header lines, as sent
  std::string body;

  // The value of a header (name matched without regard to case), or nothing.
  std::optional<std::string> header(std::string_view name) const {
    std::size_t at = 0;
    while (at < head.size()) {
      std::size_t end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      std::string_view line(head.data() + at, end - at);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon == name.size() &&
          strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      at = end + 2;
    }
    return std::nullopt;
  }
};

struct Reply {
  Reply() = default;
  Reply(int s, std::string b = "", std::string h = "")
      : status(s), body(std::move(b)), extra_headers(std::move(h)) {}
  int status = 200;
  std::string body;
  std::string extra_headers;  // complete lines, each ending with "\r\n"
  bool hang_up = false;       // close the connection without answering
};

// A self-signed certificate for 127.0.0.1 and its key.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  Identity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vellacort test server"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::pair<int, const char*> exts[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_subject_key_identifier, "hash"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
    };
    for (auto [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  void write_cert(const std::filesystem::path& file) const {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
};

// Answers HTTPS requests one connection at a time on its own thread.
class TlsServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  TlsServer(const Identity& id, Handler handler) : handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert);
    SSL_CTX_use_PrivateKey(ctx_, id.key);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      close(c);
    }
  }

  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::optional<Request> r = read_request(ssl);
      if (r) {
        {
          std::lock_guard lock(mu_);
          requests_.push_back(*r);
        }
        Reply reply = handler_(*r);
        if (!reply.hang_up) {
          std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                            std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" +
                            reply.extra_headers + "\r\n" + reply.body;
          // The client may stop reading part-way (a body over its limit): write what it takes.
          std::size_t at = 0;
          while (at < out.size()) {
            const int n = SSL_write(ssl, out.data() + at, int(std::min<std::size_t>(out.size() - at, 1 << 14)));
            if (n <= 0) break;
            at += std::size_t(n);
          }
          SSL_shutdown(ssl);
        }
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
  }

  static std::optional<Request> read_request(SSL* ssl) {
    std::string in;
    char buf[4096];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || in.size() > (1 << 16)) return std::nullopt;
      in.append(buf, std::size_t(n));
    }
    Request r;
    const std::size_t line_end = in.find("\r\n");
    const std::string line = in.substr(0, line_end);
    const std::size_t s1 = line.find(' ');
    const std::size_t s2 = line.find(' ', s1 + 1);
    r.method = line.substr(0, s1);
    r.path = line.substr(s1 + 1, s2 - s1 - 1);
    r.head = in.substr(line_end + 2, end - line_end);
    r.body = in.substr(end + 4);
    const std::size_t length = std::stoul(r.header("Content-Length").value_or("0"));
    while (r.body.size() < length) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      r.body.append(buf, std::size_t(n));
    }
    return r;
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override { id_.write_cert(ca_file()); }

  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::unique_ptr<HttpsTransport> client(const TlsServer& server) const {
    return make_system_https(HttpsOptions{server.port(), ca_file().string()});
  }

  vl::testing::TempDir dir_;
  Identity id_;
};

UploadError::Win win(const char* call, std::uint32_t code) { return UploadError::Win{call, code}; }

}  // namespace

TEST_F(Https, GetReturnsTheBodyOf200) {
  TlsServer server(id_, [](const Request& r) {
    return r.path == "/beta/latest.json" ? Reply{200, "{\"version\":\"1.0\"}"} : Reply{404, ""};
  });
  auto got = client(server)->get("127.0.0.1", "/beta/latest.json", 64 * 1024);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "{\"version\":\"1.0\"}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "vlupdate");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(Https, NonOkStatusIsReportedWithoutReadingTheBody) {
  for (int status : {404, 500, 204, 403}) {
    TlsServer server(id_, [&](const Request&) { return Reply{status, std::string(200000, 'x')}; });
    auto got = client(server)->get("127.0.0.1", "/missing", 1000);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), UploadError(UploadError::Status{std::uint32_t(status)}));
    EXPECT_EQ(got.error().text(), "the server answered " + std::to_string(status));
  }
}

TEST_F(Https, BodyLimitIsInclusive) {
  constexpr std::uint64_t kLimit = 3 * kReadPiece + 123;
  struct Case {
    std::size_t size;
    bool fits;
  } cases[] = {{0, true}, {1, true}, {kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false},
               {10 * kLimit, false}};
  for (const auto& c : cases) {
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7 + 3);
    TlsServer server(id_, [&](const Request&) { return Reply{200, body}; });
    auto got = client(server)->get("127.0.0.1", "/file.bin", kLimit);
    if (c.fits) {
      ASSERT_TRUE(got.ok()) << c.size << " " << got.error();
      EXPECT_EQ(*got, body);
    } else {
      ASSERT_FALSE(got.ok()) << c.size;
      EXPECT_EQ(got.error(), UploadError(UploadError::Status{0}));
      EXPECT_EQ(got.error().text(), "the server answered 0");
    }
  }
}

TEST_F(Https, RedirectsAreFollowedOverHttps) {
  std::uint16_t port = 0;
  TlsServer server(id_, [&](const Request& r) {
    if (r.path == "/old") {
      return Reply{302, "", "Location: https://127.0.0.1:" + std::to_string(port) + "/new\r\n"};
    }
    return Reply{200, "moved here"};
  });
  port = server.port();
  auto got = client(server)->get("127.0.0.1", "/old", 100);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "moved here");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Https, PostJsonSendsTheKeyAndContentType) {
  const std::string report = R"({"kind":"period","verdicts":{"allow":3}})";
  TlsServer server(id_, [&](const Request& r) {
    const bool good = r.method == "POST" && r.path == "/ingest" &&
                      r.header("Content-Type") == "application/json" &&
                      r.header("X-VLcheck-Key") == "kestrel-plumb-7314" &&
                      r.header("User-Agent") == "vlcheck" && r.body == report;
    return good ? Reply{200, "thanks, a body nobody reads"} : Reply{400, ""};
  });
  auto posted = client(server)->post_json("127.0.0.1", "/ingest", report);
  ASSERT_TRUE(posted.ok()) << posted.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Content-Length"), std::to_string(report.size()));
  EXPECT_EQ(server.requests()[0].header("Expect"), std::nullopt);

  // A body above a kilobyte goes out whole as well.
  const std::string big = "{\"pad\":\"" + std::string(100000, 'p') + "\"}";
  TlsServer server2(id_, [&](const Request& r) { return Reply{r.body == big ? 200 : 400, ""}; });
  EXPECT_TRUE(client(server2)->post_json("127.0.0.1", "/", big).ok());
}

TEST_F(Https, PostNonOkStatus) {
  TlsServer server(id_, [](const Request&) { return Reply{503, "busy"}; });
  auto posted = client(server)->post_json("127.0.0.1", "/", "{}");
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().text(), "the server answered 503");
}

TEST_F(Https, ConnectionRefusedIsASendRequestFailure) {
  std::uint16_t port;
  {
    TlsServer server(id_, [](const Request&) { return Reply{}; });
    port = server.port();
  }  // closed: nothing listens on the port any more
  auto transport = make_system_https(HttpsOptions{port, ca_file().string()});
  auto got = transport->get("127.0.0.1", "/", 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), UploadError(win("WinHttpSendRequest", kErrorWinHttpCannotConnect)));
  EXPECT_EQ(got.error().text(), "WinHttpSendRequest failed (12029)");
  auto posted = transport->post_json("127.0.0.1", "/", "{}");
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error(), UploadError(win("WinHttpSendRequest", 12029)));
}

TEST_F(Https, UntrustedCertificateIsASecureFailure) {
  TlsServer server(id_, [](const Request&) { return Reply{200, "secret"}; });
  vl::testing::TempDir other;
  Identity stranger;
  stranger.write_cert(other / "other.pem");
  auto transport = make_system_https(HttpsOptions{server.port(), (other / "other.pem").string()});
  auto got = transport->get("127.0.0.1", "/", 100);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), UploadError(win("WinHttpSendRequest", kErrorWinHttpSecureFailure)));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Https, HangUpBeforeAnsweringIsAReceiveFailure) {
  TlsServer server(id_, [](const Request&) {
    Reply r;
    r.hang_up = true;
    return r;
  });
  auto got = client(server)->get("127.0.0.1", "/", 100);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), UploadError(win("WinHttpReceiveResponse", kErrorWinHttpConnectionError)));
}

TEST_F(Https, CallsRunSideBySide) {
  TlsServer server(id_, [](const Request& r) { return Reply{200, r.path}; });
  auto transport = client(server);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto got = transport->get("127.0.0.1", path, 100);
        if (got.ok() && *got == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 12);
}
