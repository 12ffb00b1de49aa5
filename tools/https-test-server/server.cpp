/*
 * Runs a small HTTPS server on the loopback address, with a certificate authority made on the
 * spot. TestPki creates the authority and a server certificate signed by it; the server loads
 * both, binds a port and starts one thread. That thread takes one connection at a time, reads a
 * single request, records it, answers from the handler or the scripted routes, and closes. The
 * recorded requests and the routes are shared with the calling threads under mu_, while stop_ ends
 * the loop and cuts a stall short.
 */
#include "tools/https-test-server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace vl::https_server {

// ---- requests ----

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string_view line(head.data() + at, end - at);
    const std::size_t colon = line.find(':');
    // Comparing the colon's position with the name's length first keeps strncasecmp inside the
    // line and stops "Content" from matching "Content-Length". The first matching line wins.
    if (colon != std::string_view::npos && colon == name.size() &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    // Steps over the CRLF. After a last line without one, this lands past the end and the loop
    // stops.
    at = end + 2;
  }
  return std::nullopt;
}

// Names keep the order and spelling the client sent, duplicates included; lines without a colon
// are skipped.
std::vector<std::string> HttpRequest::header_names() const {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) out.push_back(line.substr(0, colon));
    at = end + 2;
  }
  return out;
}

// ---- certificates ----

struct TestPki::Impl {
  // ca_key signs both certificates; key belongs to the server certificate. All four objects are
  // owned here and freed in ~TestPki.
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

namespace {

// A null issuer makes a self-signed certificate, in which case issuer_key must be the subject's
// own key. The caller owns the result.
X509* make_cert(EVP_PKEY* subject_key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key,
                bool is_ca) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, so a client whose clock runs slightly behind still accepts it, until
  // two days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400 * 2);
  X509_set_pubkey(cert, subject_key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vellacort tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The name is copied, so the subject must be complete before a self-signed certificate takes it
  // as issuer.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" and "keyid" values below are computed from the certificates in this context, so the
  // public key must already be set.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> exts;
  if (is_ca) {
    exts = {{NID_basic_constraints, "critical,CA:TRUE"},
            {NID_subject_key_identifier, "hash"},
            {NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"}};
  } else {
    exts = {{NID_basic_constraints, "critical,CA:FALSE"},
            {NID_subject_key_identifier, "hash"},
            {NID_authority_key_identifier, "keyid:always"},
            {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
            {NID_ext_key_usage, "serverAuth"},
            {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}};
  }
  for (auto [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers everything set above, so it has to come last.
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

EVP_PKEY* new_key(bool rsa) { return rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"); }

}  // namespace

TestPki::TestPki(bool rsa) : impl_(new Impl) {
  impl_->ca_key = new_key(rsa);
  impl_->ca = make_cert(impl_->ca_key, "Vellacort test CA", 1, nullptr, impl_->ca_key, true);
  impl_->key = new_key(rsa);
  // Serial 2 differs from the authority's 1 because an issuer must not use a serial twice.
  impl_->cert = make_cert(impl_->key, "localhost", 2, impl_->ca, impl_->ca_key, false);
}

TestPki::~TestPki() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  X509_free(impl_->ca);
  EVP_PKEY_free(impl_->ca_key);
  delete impl_;
}

std::string TestPki::ca_pem() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, impl_->ca);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own memory, so it is copied before the BIO is freed.
  std::string out(data, std::size_t(n));
  BIO_free(b);
  return out;
}

std::string TestPki::ca_der() const {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself. A negative result becomes an empty
  // string.
  const int n = i2d_X509(impl_->ca, &der);
  std::string out(reinterpret_cast<char*>(der), std::size_t(n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

void TestPki::write_ca(const std::filesystem::path& file) const {
  std::ofstream(file, std::ios::binary) << ca_pem();
}

// ---- server ----

HttpsTestServer::HttpsTestServer(const TestPki& pki, Handler handler, ServerLimits limits)
    : pki_(pki), handler_(std::move(handler)), limits_(limits) {
  // Writing to a connection the client has closed would otherwise end the whole process; now the
  // write just fails.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, pki_.impl().cert);
  SSL_CTX_add1_chain_cert(ctx, pki_.impl().ca);
  SSL_CTX_use_PrivateKey(ctx, pki_.impl().key);
  ctx_ = ctx;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, so the system picks a free one and getsockname reads it back.
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen(fd_, 16);
  // Started last, once the fields that loop() uses are set. The socket already listens, so clients
  // may connect as soon as the constructor returns.
  thread_ = std::thread([this] { loop(); });
}

HttpsTestServer::~HttpsTestServer() {
  // The thread uses both the socket and the TLS context, so it must be joined before either is
  // released.
  stop();
  close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsTestServer::stop() {
  // An idle loop notices the flag at its next 20 ms poll; a connection in progress is finished
  // first. Calling stop() again does no harm.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Does not ask the loop to end, but waits until its request count or lifetime runs out.
void HttpsTestServer::wait_stopped() {
  if (thread_.joinable()) thread_.join();
}

void HttpsTestServer::script(std::string method, std::string path, std::vector<HttpReply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& q = routes_[{std::move(method), std::move(path)}];
  // Replies are appended, so a second call for the same route extends its queue.
  for (auto& r : replies) q.push_back(std::move(r));
}

std::vector<HttpRequest> HttpsTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

HttpReply HttpsTestServer::answer(const HttpRequest& r) {
  // The handler runs without mu_ held, so it may call requests() without deadlock.
  if (handler_) return handler_(r);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = routes_.find({r.method, r.path});
  if (it == routes_.end() || it->second.empty()) return HttpReply(404, "no such route");
  HttpReply reply = it->second.front();
  // The last reply stays in the queue and repeats: a script of 500, 200 answers 500, 200, 200 and
  // so on.
  if (it->second.size() > 1) it->second.pop_front();
  return reply;
}

void HttpsTestServer::loop() {
  const auto end = std::chrono::steady_clock::now() + limits_.lifetime;
  while (!stop_ && std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counts recorded requests, so a failed handshake or an unreadable request does not use up
      // the limit.
      if (requests_.size() >= limits_.max_requests) break;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A client that stops talking cannot hold the server beyond the stall bound.
    timeval tv{};
    // Rounded down to seconds plus one: 2500 ms gives 3 s. The extra second also keeps a short
    // bound from becoming zero, which would mean no timeout.
    tv.tv_sec = long(limits_.max_stall.count() / 1000) + 1;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    serve(c);
    close(c);
  }
  // Nothing listens any more: later connections are refused, not left waiting.
  shutdown(fd_, SHUT_RDWR);
}

namespace {

bool write_all(SSL* ssl, const std::string& out) {
  std::size_t at = 0;
  while (at < out.size()) {
    // Pieces of at most 16384 bytes, the most one TLS record carries, which also keeps the length
    // within an int.
    const int n = SSL_write(ssl, out.data() + at, int(std::min<std::size_t>(out.size() - at, 1 << 14)));
    if (n <= 0) return false;
    at += std::size_t(n);
  }
  return true;
}

std::optional<HttpRequest> read_request(SSL* ssl, std::size_t max_bytes) {
  std::string in;
  char buf[16384];
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    // The size is tested before the append, so the buffer can reach 65536 + 16384 bytes at most.
    if (n <= 0 || in.size() > (1 << 16)) return std::nullopt;
    in.append(buf, std::size_t(n));
  }
  HttpRequest r;
  const std::size_t line_end = in.find("\r\n");
  const std::string line = in.substr(0, line_end);
  const std::size_t s1 = line.find(' ');
  const std::size_t s2 = line.find(' ', s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos) return std::nullopt;
  r.method = line.substr(0, s1);
  r.path = line.substr(s1 + 1, s2 - s1 - 1);
  // Keeps the CRLF of the last header but not the blank line. For "GET / HTTP/1.1", CRLF, "A: b"
  // and the blank line, line_end is 14 and end is 20, giving the six bytes "A: b" CRLF.
  r.head = in.substr(line_end + 2, end - line_end);
  // The last read may already have brought in part of the body, so the loop below fetches just the
  // rest.
  r.body = in.substr(end + 4);
  std::size_t length = 0;
  try {
    // A missing header counts as no body; text that is not a number throws and drops the request.
    length = std::stoul(r.header("Content-Length").value_or("0"));
  } catch (...) {
    return std::nullopt;
  }
  // Tested before the rest of the body is read, so an oversized request is dropped without a
  // reply.
  if (length > max_bytes) return std::nullopt;
  while (r.body.size() < length) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    r.body.append(buf, std::size_t(n));
  }
  return r;
}

}  // namespace

void HttpsTestServer::serve(int c) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, c);
  if (SSL_accept(ssl) == 1) {
    std::optional<HttpRequest> r = read_request(ssl, limits_.max_request_bytes);
    if (r) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the reply goes out, so a client that has its answer will find the
        // request listed, even after a stall or hang-up.
        requests_.push_back(*r);
      }
      HttpReply reply = answer(*r);
      if (reply.stall.count() > 0) {
        const auto wait = std::min(reply.stall, limits_.max_stall);
        const auto until = std::chrono::steady_clock::now() + wait;
        // Sleeps in 5 ms steps so that stop() need not wait for the full stall.
        while (!stop_ && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!reply.hang_up) {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
        if (reply.chunked) {
          // The blank line follows extra_headers directly, so each header in it must bring its own
          // CRLF.
          out += "Transfer-Encoding: chunked\r\nConnection: close\r\n" + reply.extra_headers + "\r\n";
          // Pieces of growing sizes, so that chunk edges fall at different places.
          std::size_t at = 0, piece = 1;
          while (at < reply.body.size()) {
            // Sizes run 1, 10, 37, 118; a 100-byte body is sent as 1, 10, 37 and the remaining 52.
            const std::size_t n = std::min(piece, reply.body.size() - at);
            char size[32];
            // Chunk sizes are hexadecimal: 37 bytes are announced as "25".
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            out += size + reply.body.substr(at, n) + "\r\n";
            at += n;
            piece = piece * 3 + 7;
          }
          // The zero-sized chunk marks the end of the body, so an empty body consists of this
          // alone.
          out += "0\r\n\r\n";
        } else {
          out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" +
                 reply.extra_headers + "\r\n" + reply.body;
        }
        // The client may stop reading part-way (a body over its limit): write what it takes.
        if (write_all(ssl, out)) SSL_shutdown(ssl);
      }
    }
  }
  // OpenSSL's error queue belongs to the thread, which serves the next connection too, so
  // leftovers are cleared here.
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace vl::https_server
