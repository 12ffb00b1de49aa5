#pragma once
// A loopback HTTPS server for tests: TLS with a certificate authority made for the run, routes
// answered from a script of replies (status, headers, sized or chunked body, redirects, a dropped
// connection, a bounded stall), and a log of every request (method, path, headers, body).
//
// It listens on 127.0.0.1 only, on a port the system picks (each test gets its own, so tests run
// side by side), serves one connection at a time on its own thread, and stops after a bounded
// number of requests or a bounded time, whichever comes first.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vl::https_server {

struct HttpRequest {
  std::string method;
  std::string path;
  std::string head;  // the header lines as sent, each ending "\r\n"
  std::string body;

  // The value of a header (name matched without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // The header names in the order sent.
  std::vector<std::string> header_names() const;
};

struct HttpReply {
  HttpReply() = default;
  HttpReply(int s, std::string b = "", std::string h = "")
      : status(s), body(std::move(b)), extra_headers(std::move(h)) {}
  int status = 200;
  std::string body;
  std::string extra_headers;  // complete lines, each ending "\r\n"
  bool chunked = false;       // Transfer-Encoding: chunked instead of Content-Length
  bool hang_up = false;       // close the connection without answering
  // Wait this long before answering (at most the server's stall bound).
  std::chrono::milliseconds stall{0};

  static HttpReply redirect(int status, std::string location) {
    return HttpReply(status, "", "Location: " + location + "\r\n");
  }
  static HttpReply dropped() {
    HttpReply r;
    r.hang_up = true;
    return r;
  }
};

// A certificate authority and a server certificate it signed for 127.0.0.1 and localhost.
class TestPki {
 public:
  // P-256 keys by default (quick to make); RSA keys for clients whose TLS stack may lack ECDSA.
  explicit TestPki(bool rsa = false);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  // The authority's certificate in PEM (what a client trusts) and in DER.
  std::string ca_pem() const;
  std::string ca_der() const;
  void write_ca(const std::filesystem::path& file) const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  Impl* impl_;
};

struct ServerLimits {
  std::size_t max_requests = 1000;
  std::chrono::milliseconds lifetime{120000};
  std::chrono::milliseconds max_stall{5000};
  std::size_t max_request_bytes = std::size_t(64) << 20;
};

class HttpsTestServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Answers from `handler`; or, without one, from the scripted routes (an unscripted route
  // answers 404).
  explicit HttpsTestServer(const TestPki& pki, Handler handler = nullptr, ServerLimits limits = {});
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Queues replies for a method and path, answered in order; the last one repeats.
  void script(std::string method, std::string path, std::vector<HttpReply> replies);
  std::vector<HttpRequest> requests() const;
  // Waits until the server has stopped (request count or lifetime reached).
  void wait_stopped();
  void stop();

 private:
  void loop();
  void serve(int fd);
  HttpReply answer(const HttpRequest& r);

  const TestPki& pki_;
  Handler handler_;
  ServerLimits limits_;
  void* ctx_ = nullptr;  // SSL_CTX
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::map<std::pair<std::string, std::string>, std::deque<HttpReply>> routes_;
};

}  // namespace vl::https_server
