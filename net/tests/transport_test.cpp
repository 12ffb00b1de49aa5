// The libcurl HTTPS client end to end against the loopback HTTPS test server, with a certificate
// authority made by the test and trusted through the client's options.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/https.h"
#include "common/testing/test_temp_dir.h"
#include "tools/https-test-server/server.h"

using namespace vl::net;

namespace {

using Request = vl::https_server::HttpRequest;
using Reply = vl::https_server::HttpReply;
using TlsServer = vl::https_server::HttpsTestServer;
using Identity = vl::https_server::TestPki;

// Runs the real client against a server in the same process. GoogleTest builds a new fixture
// object for each test, so every test has its own temporary folder and its own certificate
// authority. SetUp writes the authority's certificate to the file that client() names as trusted,
// together with the port of the server it is given.
class Https : public ::testing::Test {
 protected:
  // Writing to a socket whose other end has closed raises SIGPIPE, which by default ends the
  // process. Some tests here break off connections early, so the signal is ignored for the whole
  // suite.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override { id_.write_ca(ca_file()); }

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
  // Any other path is answered with 404, so a client that altered the path would fail the test.
  TlsServer server(id_, [](const Request& r) {
    return r.path == "/beta/latest.json" ? Reply{200, "{\"version\":\"1.0\"}"} : Reply{404, ""};
  });
  auto got = client(server)->get("127.0.0.1", "/beta/latest.json", 64 * 1024);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "{\"version\":\"1.0\"}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The two kinds of call name different agents: GET sends this one, while the POST test expects
  // vlcheck.
  EXPECT_EQ(requests[0].header("User-Agent"), "vlupdate");
  EXPECT_EQ(requests[0].body, "");
}

// The bodies are 200000 bytes against a limit of 1000. A client that read the body first would
// report it as too long, with status 0; getting the real status shows that the status is judged
// first. 204 is in the list because success codes other than 200 can be refused as well.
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
  // The extra 123 bytes put the limit inside a read piece instead of on its edge, so the check
  // cannot pass just by counting whole pieces.
  constexpr std::uint64_t kLimit = 3 * kReadPiece + 123;
  struct Case {
    std::size_t size;
    bool fits;
  } cases[] = {{0, true}, {1, true}, {kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false},
               {10 * kLimit, false}};
  for (const auto& c : cases) {
    std::string body(c.size, '\0');
    // The step of 7 runs through all 256 byte values before repeating, so NUL and high bytes are
    // covered and a lost or shifted stretch shows in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7 + 3);
    TlsServer server(id_, [&](const Request&) { return Reply{200, body}; });
    auto got = client(server)->get("127.0.0.1", "/file.bin", kLimit);
    if (c.fits) {
      ASSERT_TRUE(got.ok()) << c.size << " " << got.error();
      EXPECT_EQ(*got, body);
    } else {
      ASSERT_FALSE(got.ok()) << c.size;
      // Status 0 stands for a body over the limit; it is not a status the server sent, which was
      // 200.
      EXPECT_EQ(got.error(), UploadError(UploadError::Status{0}));
      EXPECT_EQ(got.error().text(), "the server answered 0");
    }
  }
}

TEST_F(Https, RedirectsAreFollowedOverHttps) {
  // The redirect needs the server's own port, known only once the server is built. The handler
  // holds the variable by reference and reads it when a request comes, so the assignment below
  // must stay ahead of the first call.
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
  // One request for the old path and one for the new show that the client itself went on to the
  // target.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Https, PostJsonSendsTheKeyAndContentType) {
  const std::string report = R"({"kind":"period","verdicts":{"allow":3}})";
  // The handler checks the whole request and answers 400 on any mismatch, which reaches the test
  // as a failed post. The lambda refers to the report above, so that text must outlive the server.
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
  // libcurl can add an Expect header to a larger POST by itself and then hold the body back for an
  // interim answer; the client must not send one.
  EXPECT_EQ(server.requests()[0].header("Expect"), std::nullopt);

  // A body above a kilobyte goes out whole as well.
  const std::string big = "{\"pad\":\"" + std::string(100000, 'p') + "\"}";
  // The handler compares all of the roughly 100000 bytes, so a cut or changed body turns into a
  // 400.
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
    // This server exists only to obtain a port number; it is destroyed at the end of the block,
    // before the client is made.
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

// The client trusts an authority that did not sign the server's certificate. The failure must
// carry the sending call's name, and the empty request list shows that the handshake was refused
// before any HTTP request reached the server.
TEST_F(Https, UntrustedCertificateIsASecureFailure) {
  TlsServer server(id_, [](const Request&) { return Reply{200, "secret"}; });
  vl::testing::TempDir other;
  Identity stranger;
  stranger.write_ca(other / "other.pem");
  auto transport = make_system_https(HttpsOptions{server.port(), (other / "other.pem").string()});
  auto got = transport->get("127.0.0.1", "/", 100);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), UploadError(win("WinHttpSendRequest", kErrorWinHttpSecureFailure)));
  EXPECT_TRUE(server.requests().empty());
}

// Here the connection and the request succeed and only the answer is missing, so the error names
// the receiving call instead of WinHttpSendRequest.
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

// One transport object is shared by four threads. The server echoes each path and every path is
// unique, so an answer handed to the wrong call would not be counted.
TEST_F(Https, CallsRunSideBySide) {
  TlsServer server(id_, [](const Request& r) { return Reply{200, r.path}; });
  auto transport = client(server);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while threads run; the
    // shared counter is atomic.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto got = transport->get("127.0.0.1", path, 100);
        if (got.ok() && *got == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with three calls each give 12; the joins above make the count final.
  EXPECT_EQ(good.load(), 12);
}

// A chunked answer announces no total length, so the limit has to be applied as bytes arrive:
// 70003 bytes pass with a limit of 70003 and fail with 70002.
TEST_F(Https, ChunkedAndStalledAnswersArriveWhole) {
  const std::string body = std::string(70000, 'c') + "end";
  // Without a handler the server answers from the scripts set below, and a path without a script
  // gets 404.
  TlsServer server(id_);
  Reply chunked{200, body};
  chunked.chunked = true;
  Reply stalled{200, "late"};
  // The pause of 300 ms must be waited out, not taken for a failure or an empty body.
  stalled.stall = std::chrono::milliseconds(300);
  server.script("GET", "/chunked", {chunked});
  server.script("GET", "/stalled", {stalled});
  server.script("POST", "/ingest", {Reply{200}, Reply{500}});
  auto transport = client(server);
  auto got = transport->get("127.0.0.1", "/chunked", body.size());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, body);
  EXPECT_EQ(transport->get("127.0.0.1", "/chunked", body.size() - 1).error(), UploadError(UploadError::Status{0}));
  auto late = transport->get("127.0.0.1", "/stalled", 100);
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(*late, "late");
  // Scripted replies are used in order; the last one repeats.
  EXPECT_TRUE(transport->post_json("127.0.0.1", "/ingest", "{}").ok());
  EXPECT_EQ(transport->post_json("127.0.0.1", "/ingest", "{}").error(), UploadError(UploadError::Status{500}));
  EXPECT_EQ(transport->post_json("127.0.0.1", "/ingest", "{}").error(), UploadError(UploadError::Status{500}));
  EXPECT_EQ(transport->get("127.0.0.1", "/unscripted", 100).error(), UploadError(UploadError::Status{404}));
}
