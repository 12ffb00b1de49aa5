// The sender over real HTTPS: libcurl against the loopback test server.
#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "reports/sender.h"
#include "tools/https-test-server/server.h"

using namespace vl::reports;
namespace fs = std::filesystem;
using vl::https_server::HttpReply;

TEST(SenderOverHttps, TwoHundredThenFiveHundred) {
  vl::testing::TempDir dir;
  vl::https_server::TestPki pki;
  pki.write_ca(dir / "ca.pem");
  vl::https_server::HttpsTestServer server(pki);
  // Two replies stand ready for three reports: the 500 has to end the run, so the third report is
  // never posted.
  server.script("POST", "/v1/ingest", {HttpReply{200, "accepted"}, HttpReply{500, "try later"}});
  vl::testing::set_env("VLCHECK_INGEST_HOST", "127.0.0.1");
  vl::testing::set_env("VLCHECK_INGEST_PATH", "/v1/ingest");
  const fs::path reports = dir / "reports";
  fs::create_directories(reports);
  const std::string first = "{\n  \"kind\": \"scheduled-scan\"\n}";
  // The last character of the machine name takes two bytes in UTF-8, so a Content-Length counted
  // in characters would be one too small.
  const std::string second = "{\n  \"kind\": \"service-period\",\n  \"machine\": \"PC-\xc3\xa9\"\n}";
  // Uploads go in name order, and "-" (0x2D) sorts before "." (0x2E), so the scan report precedes
  // the other one with the same time. Binary mode keeps each "\n" a single byte on Windows, which
  // the byte-for-byte body check needs.
  std::ofstream(reports / "2026-03-01-14-05-09-scan.pending.json", std::ios::binary) << first;
  std::ofstream(reports / "2026-03-01-14-05-09.pending.json", std::ios::binary) << second;
  std::ofstream(reports / "2026-03-02-00-00-00.pending.json", std::ios::binary) << "{}";

  auto https = vl::net::make_system_https({server.port(), vl::path_text(dir / "ca.pem")});
  std::FILE* out = vl::testing::temp_file();
  send_pending_reports(reports, *https, out);
  // Cleared before the checks, because a failed ASSERT returns from the test at once and would
  // leave the variables set for later tests.
  vl::testing::set_env("VLCHECK_INGEST_HOST", nullptr);
  vl::testing::set_env("VLCHECK_INGEST_PATH", nullptr);

  std::fflush(out);
  std::rewind(out);
  char buf[4096];
  const std::string printed(buf, std::fread(buf, 1, sizeof buf, out));
  std::fclose(out);
  // The two waiting are the report that got the 500 and the one never tried.
  EXPECT_EQ(printed, "report sent: " + vl::path_text(reports / "2026-03-01-14-05-09-scan.sent.json") +
                         "\nupload failed (the server answered 500); 2 report(s) waiting in " +
                         vl::path_text(reports) + ", will retry\n");
  EXPECT_TRUE(fs::exists(reports / "2026-03-01-14-05-09-scan.sent.json"));
  EXPECT_TRUE(fs::exists(reports / "2026-03-01-14-05-09.pending.json"));
  EXPECT_TRUE(fs::exists(reports / "2026-03-02-00-00-00.pending.json"));

  const auto requests = server.requests();
  // Fatal on a mismatch, since the loop below indexes both requests.
  ASSERT_EQ(requests.size(), 2u);
  const std::string bodies[] = {first, second};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/ingest");
    EXPECT_EQ(r.body, bodies[i]);
    // The whole list is compared in order, so an added, missing or moved header fails the test.
    EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Host", "User-Agent", "Accept", "Content-Type",
                                                          "X-VLcheck-Key", "Content-Length"}));
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(r.header("User-Agent"), "vlcheck");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-VLcheck-Key"), "kestrel-plumb-7314");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(bodies[i].size()));
  }
}
