// The Windows client (WinHTTP) against the loopback HTTPS test server, which a ctest fixture runs
// as a host program beside Wine. Wine's chain engine trusts only the host's certificate folder,
// and a test CA added to the Root stores at run time is not taken up by it, so the call cannot
// succeed here: the test proves that the client reaches the server on the given port, completes
// the TLS handshake and refuses the untrusted chain as a failure of WinHttpSendRequest, for GET
// and POST alike, before any request goes out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/text.h"
#include "net/https.h"

using namespace vl;
using namespace vl::net;
namespace fs = std::filesystem;

namespace {

// The server's folder: a host path in VL_TEST_HTTPS_DIR, reached through Wine's Z: drive.
fs::path server_dir() {
  const char* dir = std::getenv("VL_TEST_HTTPS_DIR");
  if (dir == nullptr) return {};
  std::string p = dir;
  if (!p.empty() && p[0] == '/') {
    for (char& c : p)
      if (c == '/') c = '\\';
    p = "Z:" + p;
  }
  return vl::path_from_utf8(p);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// WinHTTP's codes for a refused certificate chain: Wine's secure channel error, Windows' secure
// failure.
bool untrusted_chain(const UploadError& e) {
  const auto* w = e.get_if<UploadError::Win>();
  return w && w->call == "WinHttpSendRequest" &&
         (w->code == 12157 || w->code == kErrorWinHttpSecureFailure);
}

}  // namespace

TEST(WinHttpAgainstTestServer, AnUntrustedChainIsRefusedAfterTheHandshake) {
  const fs::path dir = server_dir();
  if (dir.empty() || !fs::exists(dir / "port")) GTEST_SKIP() << "no test server (VL_TEST_HTTPS_DIR)";
  const auto port = std::uint16_t(std::stoul(read_all(dir / "port")));
  auto https = make_system_https(HttpsOptions{port, ""});
  auto got = https->get("localhost", "/beta/latest.json", 64 * 1024);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(untrusted_chain(got.error())) << got.error();
  auto posted = https->post_json("localhost", "/ingest", "{}");
  ASSERT_FALSE(posted.ok());
  EXPECT_TRUE(untrusted_chain(posted.error())) << posted.error();
  // A port where nothing listens fails differently: the client did reach the server above.
  auto closed = make_system_https(HttpsOptions{std::uint16_t(port == 1 ? 2 : 1), ""})->get("localhost", "/", 10);
  ASSERT_FALSE(closed.ok());
  EXPECT_FALSE(untrusted_chain(closed.error())) << closed.error();
}
