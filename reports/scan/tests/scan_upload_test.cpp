// A scan report reaches the ingest endpoint over real HTTPS.
#include <gtest/gtest.h>

#include "reports/scan/tests/scan_fixture.h"
#include "tools/https-test-server/server.h"

using namespace vl::reports;
using namespace vl::reports::testing;

// The same run as in the other tests, with the recording transport replaced by a real client that
// talks to a local server.
TEST_F(ScanCommandTest, TheScanReportArrivesAtTheServer) {
  write_file(targets_ / "zeros.exe", pe_bytes('\0'));
  vl::https_server::TestPki pki;
  // The client is given this authority file below, so that it accepts the test server's
  // certificate.
  pki.write_ca(root_ / "ca.pem");
  vl::https_server::HttpsTestServer server(pki);
  server.script("POST", "/ingest", {vl::https_server::HttpReply{200}});
  // Host and path are redirected through the environment, the port through the transport's
  // options.
  vl::testing::set_env("VLCHECK_INGEST_HOST", "127.0.0.1");
  vl::testing::set_env("VLCHECK_INGEST_PATH", "/ingest");
  deps_.https = vl::net::make_system_https({server.port(), vl::path_text(root_ / "ca.pem")});
  const int code = run({"--path", vl::path_text(targets_)});
  // Cleared before the checks, since a failed ASSERT would leave the test early with the variables
  // still set.
  vl::testing::set_env("VLCHECK_INGEST_HOST", nullptr);
  vl::testing::set_env("VLCHECK_INGEST_PATH", nullptr);
  EXPECT_EQ(code, 0);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, read_all(sent_file()));
  EXPECT_EQ(requests[0].header("X-VLcheck-Key"), "kestrel-plumb-7314");
  const auto doc = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(doc["counts"]["would_block"], 1u);
  EXPECT_EQ(doc["vectors"][0]["f32le_b64"].get<std::string>().size(), 12700u);
}
