// The pending-report sender over a scripted transport: order, the first failure, renaming, the
// size cap and links.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "reports/sender.h"

using namespace vl::reports;
namespace fs = std::filesystem;

namespace {

// Answers each post from a list of statuses and keeps what was posted, so a test can script a
// failure at a chosen upload and then check what was tried and in which order.
class Recording final : public vl::net::HttpsTransport {
 public:
  explicit Recording(std::vector<int> statuses = {}) : statuses_(std::move(statuses)) {}
  vl::Result<std::string, vl::net::UploadError> get(std::string_view, std::string_view, std::uint64_t) override {
    return vl::Err<vl::net::UploadError>{vl::net::UploadError::Status{404}};
  }
  vl::Result<vl::net::Posted, vl::net::UploadError> post_json(std::string_view host, std::string_view path,
                                                                     std::string_view body) override {
    // Recorded before the status is chosen, so failed attempts count in posts too.
    posts.push_back({std::string(host), std::string(path), std::string(body)});
    // Once the list is used up the answer is 200: with {200, 500} a third post would succeed, and
    // an empty list accepts everything.
    const int status = next_ < statuses_.size() ? statuses_[next_++] : 200;
    if (status == 200) return vl::net::Posted{};
    // A negative status stands for a failure with no HTTP answer; the fixed call name and code are
    // what the printed line is checked against.
    if (status < 0) return vl::Err<vl::net::UploadError>{vl::net::UploadError::Win{"WinHttpSendRequest", 12029}};
    return vl::Err<vl::net::UploadError>{vl::net::UploadError::Status{std::uint32_t(status)}};
  }
  // Owns copies, because the views passed to post_json need not outlive the call.
  struct Post {
    std::string host, path, body;
  };
  std::vector<Post> posts;

 private:
  std::vector<int> statuses_;
  std::size_t next_ = 0;
};

struct Out {
  std::FILE* f = vl::testing::temp_file();
  ~Out() { std::fclose(f); }
  // Reads from the start of the file, so each call returns everything printed so far and not just
  // the newest lines.
  std::string text() {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
};

using vl::testing::names_in;

// GoogleTest builds a new fixture for each test, so the folder and the captured output start empty
// every time.
class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    vl::testing::set_env("VLCHECK_INGEST_HOST", "ingest.test");
    vl::testing::set_env("VLCHECK_INGEST_PATH", "/v1/reports");
  }
  // Runs even when a test body returns early at a failed ASSERT or a skip, which is why the
  // variables are reset here and not in the tests.
  void TearDown() override {
    vl::testing::set_env("VLCHECK_INGEST_HOST", nullptr);
    vl::testing::set_env("VLCHECK_INGEST_PATH", nullptr);
  }
  std::string dir_text() const { return vl::path_text(dir_.path()); }
  vl::testing::TempDir dir_;
  Out out_;
};

}  // namespace

TEST_F(Sender, OldestFirstAndTheFirstFailureEndsTheRun) {
  // Written newest first, so that listing order is not the upload order.
  dir_.write("2026-03-02-00-00-00.pending.json", "{\"n\": 3}");
  dir_.write("2026-03-01-10-00-00.pending.json", "{\"n\": 2}");
  // Sorts ahead of the report with the same time, because "-" (0x2D) comes before "." (0x2E).
  dir_.write("2026-03-01-10-00-00-scan.pending.json", "{\"n\": 1}");
  // A third post would get the default 200, so exactly two posts show that the 500 stopped the
  // run.
  Recording https({200, 500});
  send_pending_reports(dir_.path(), https, out_.f);
  ASSERT_EQ(https.posts.size(), 2u);
  EXPECT_EQ(https.posts[0].body, "{\"n\": 1}");
  EXPECT_EQ(https.posts[0].host, "ingest.test");
  EXPECT_EQ(https.posts[0].path, "/v1/reports");
  EXPECT_EQ(https.posts[1].body, "{\"n\": 2}");
  EXPECT_EQ(out_.text(), "report sent: " + vl::path_text(dir_ / "2026-03-01-10-00-00-scan.sent.json") +
                             "\nupload failed (the server answered 500); 2 report(s) waiting in " + dir_text() +
                             ", will retry\n");
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"2026-03-01-10-00-00-scan.sent.json", "2026-03-01-10-00-00.pending.json",
                                      "2026-03-02-00-00-00.pending.json"}));
}

TEST_F(Sender, ConnectionFailureLineAndNothingElseIsTried) {
  dir_.write("a.pending.json", "{}");
  dir_.write("b.pending.json", "{}");
  Recording https({-1});
  send_pending_reports(dir_.path(), https, out_.f);
  // The second post would have succeeded, so a count of one shows that it was not tried; the
  // message still counts both files as waiting.
  EXPECT_EQ(https.posts.size(), 1u);
  EXPECT_EQ(out_.text(), "upload failed (WinHttpSendRequest failed (12029)); 2 report(s) waiting in " + dir_text() +
                             ", will retry\n");
}

TEST_F(Sender, OnlyPendingNamesArePosted) {
  dir_.write("x.sent.json", "sent");
  dir_.write("x.pending.json.tmp", "temporary");
  dir_.write("x.pending.jsonl", "other");
  dir_.write("notes.txt", "other");
  // A folder is not posted even when its name has the pending ending.
  fs::create_directories(dir_ / "folder.pending.json" / "inner");
  dir_.write("r.pending.json.pending.json", "twice");
  Recording https;
  send_pending_reports(dir_.path(), https, out_.f);
  ASSERT_EQ(https.posts.size(), 1u);
  EXPECT_EQ(https.posts[0].body, "twice");
  EXPECT_TRUE(fs::exists(dir_ / "r.sent.json.sent.json"));
  // Each occurrence of the pending ending is replaced, not just the last, and a name without one
  // comes back unchanged.
  EXPECT_EQ(sent_name("a.pending.json-b.pending.json"), "a.sent.json-b.sent.json");
  EXPECT_EQ(sent_name("plain.json"), "plain.json");
}

TEST_F(Sender, MissingOrEmptyFolderPrintsNothing) {
  Recording https;
  // A folder that does not exist is treated like an empty one: no post, no output and no error.
  send_pending_reports(dir_ / "missing", https, out_.f);
  send_pending_reports(dir_.path(), https, out_.f);
  EXPECT_TRUE(https.posts.empty());
  EXPECT_EQ(out_.text(), "");
  EXPECT_TRUE(list_pending_reports(dir_ / "missing").empty());
}

TEST_F(Sender, ASentReportThatCouldNotBeRenamedIsPostedAgain) {
  dir_.write("a.pending.json", "A");
  // A folder holds the sent name, so the rename fails; the line is printed all the same.
  fs::create_directories(dir_ / "a.sent.json" / "x");
  Recording https;
  send_pending_reports(dir_.path(), https, out_.f);
  // The file still has its pending name after the first run, so the second finds and posts it
  // again: a report may arrive more than once.
  send_pending_reports(dir_.path(), https, out_.f);
  EXPECT_EQ(https.posts.size(), 2u);
  const std::string line = "report sent: " + vl::path_text(dir_ / "a.sent.json") + "\n";
  EXPECT_EQ(out_.text(), line + line);
}

TEST_F(Sender, OversizedReportsArePassedOverWithALine) {
  {
    // The inner scope closes the stream, so the file has its full size before the sender looks at
    // it.
    std::ofstream big(dir_ / "a.pending.json", std::ios::binary);
    // Offsets start at 0, so one byte written at offset kMaxReportBytes gives a size of
    // kMaxReportBytes + 1.
    big.seekp(std::streamoff(kMaxReportBytes));  // one byte over, sparse
    big.put('}');
  }
  dir_.write("b.pending.json", "{}");
  Recording https;
  send_pending_reports(dir_.path(), https, out_.f);
  // Unlike a failed upload, an oversized report does not end the run: the one after it is still
  // sent.
  ASSERT_EQ(https.posts.size(), 1u);
  EXPECT_EQ(https.posts[0].body, "{}");
  EXPECT_EQ(out_.text(), "report not sent: " + vl::path_text(dir_ / "a.pending.json") + " is larger than " +
                             std::to_string(kMaxReportBytes) + " bytes\nreport sent: " +
                             vl::path_text(dir_ / "b.sent.json") + "\n");
  EXPECT_TRUE(fs::exists(dir_ / "a.pending.json"));
}

TEST_F(Sender, LinksAreNotFollowed) {
  // The link's target lies outside the reports folder, so posting it would send the contents of an
  // unrelated file.
  vl::testing::TempDir elsewhere;
  const fs::path secret = elsewhere.write("secret.txt", "not a report");
  std::error_code ec;
  fs::create_symlink(secret, dir_ / "a.pending.json", ec);
  // Creating a link can need a privilege, as on Windows; without it there is nothing to test.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  dir_.write("b.pending.json", "{}");
  Recording https;
  send_pending_reports(dir_.path(), https, out_.f);
  ASSERT_EQ(https.posts.size(), 1u);
  EXPECT_EQ(https.posts[0].body, "{}");
}
