// The scan server and the console protection mode against the stand-in minifilter.
#include <gtest/gtest.h>

#include "common/data_dir.h"
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "vlsvc/console/console.h"
#include "vlsvc/serve/serve.h"
#include "port/tests/sim_fixture.h"
#include "vlsvc/verdict/verdict.h"
#include "common/hex.h"
#include "common/sha256.h"

using namespace vl::svc;
using namespace vl::port;
using namespace vl::reports;
using namespace vl::response;
using vl::port::testing::Capture;
using vl::port::testing::SimRun;
using vl::port::testing::TempData;

namespace {

// Holds what one serving run leaves behind. Output and error text are captured apart, so a test
// can require that nothing was written to the error stream, and summary keeps the counts
// serve_filter_port returned.
struct Served {
  Capture out, err;
  ServeSummary summary;
  std::string o() { return out.text(); }
  std::string e() { return err.text(); }
};

// Connects the first scan connection and serves until the stand-in ends.
void serve(Served& s, std::uint64_t workers, const ScanHandlers& handlers, bool verbose = false) {
  // The same streams serve for connecting and for serving, so the "connected to" line and the
  // later statistics end up in one text, in order.
  ServeIo io{s.out.file(), s.err.file()};
  ConnectDeps deps;
  deps.io = io;
  auto first = connect_filter_port(false, deps);
  // A failed ASSERT returns from this helper only. The calling test goes on with an empty summary,
  // so its own checks will fail as well.
  ASSERT_TRUE(first.has_value()) << s.e();
  // Blocks until the workers have ended, which is why tests read the captures and the summary only
  // after this call.
  s.summary = serve_filter_port({workers, verbose}, handlers, std::move(*first), io);
}

// Script lines that open one path n times, numbered from 100 up: opens(3, "/slow") gives "open 100
// /slow", "open 101 /slow" and "open 102 /slow".
std::vector<std::string> opens(std::size_t n, const std::string& path) {
  std::vector<std::string> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(fmt::format("open {} {}", 100 + i, path));
  return v;
}

// Joins the parts in the order given. Order matters, since a wait line has to stand before or
// after the opens it guards.
std::vector<std::string> script(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The text with every run of digits replaced by one '#', for lines whose counts vary.
std::string digits_as_hash(const std::string& text) {
  std::string out;
  // The inner loop stops on the last digit of a run and the outer ++i steps past it. In "12.5 ms"
  // the run "12" becomes one '#', the point is copied and "5" becomes another, giving "#.# ms".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      out += '#';
      while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// How requests spread over several workers depends on timing, so tests compare the total over all
// connections instead of each share.
std::uint64_t sum(const std::vector<std::uint64_t>& v) {
  std::uint64_t s = 0;
  for (auto x : v) s += x;
  return s;
}

}  // namespace

// Forty opens are spread over four workers. The script waits for all four connections first, so no
// worker can miss its connection by starting late.
TEST(Serve, FourWorkersServeUntilTheDriverGoes) {
  TempData data;
  vl::fltsim::SimConfig c;
  // With the cache off, an earlier answer for the same path cannot stand in for a later one, so
  // all 40 opens must reach a worker.
  c.cache = false;
  SimRun sim(c, script({{"wait-connections 4"}, opens(40, "/no/such/file"), {"wait-idle"}}));
  Served s;
  serve(s, 4, allow_handlers());
  EXPECT_EQ(sim.join(), 0);
  std::string out = s.o();
  EXPECT_TRUE(out.starts_with("connected to \\VellacortPort. Ctrl-C to stop.\n"
                              "4 scan thread(s), one connection each\n"))
      << out;
  // Matching the end of the output also shows that no late-reply or failure line follows the
  // served counts.
  EXPECT_TRUE(digits_as_hash(out).ends_with("\nserved per connection: w#=# w#=# w#=# w#=#\n")) << out;
  EXPECT_EQ(s.summary.served.size(), 4u);
  EXPECT_EQ(sum(s.summary.served), 40u);
  EXPECT_EQ(s.e(), "");
  auto a = sim.answers();
  ASSERT_EQ(a.size(), 40u);
  for (const auto& l : a) {
    EXPECT_EQ(l["verdict"], "allow");
    EXPECT_EQ(l["score"], 0);
  }
}

// The single worker uses the connection opened before serving began. With only one worker the
// split is certain, so the whole text can be compared without masking digits.
TEST(Serve, OneWorkerOpensNoFurtherConnection) {
  TempData data;
  SimRun sim({}, {"wait-connections 1", "open 1 /a", "wait-idle"});
  Served s;
  serve(s, 1, allow_handlers());
  EXPECT_EQ(s.o(), "connected to \\VellacortPort. Ctrl-C to stop.\n"
                   "1 scan thread(s), one connection each\n"
                   "served per connection: w0=1\n");
  EXPECT_EQ(sim.join(), 0);
}

// The driver takes two connections and refuses the third. Serving goes on with two workers, and
// both the header and summary.served report those two rather than the four asked for.
TEST(Serve, TwoOfFourConnectionsAccepted) {
  TempData data;
  vl::fltsim::SimConfig c;
  c.slots = 2;
  SimRun sim(c, script({{"wait-connections 2"}, opens(6, "/x"), {"wait-idle"}}));
  Served s;
  serve(s, 4, allow_handlers());
  EXPECT_EQ(s.e(), "only 2 connection(s) available (FilterConnectCommunicationPort failed: "
                   "0x800704d6); continuing with those\n");
  EXPECT_NE(s.o().find("2 scan thread(s), one connection each\n"), std::string::npos);
  EXPECT_EQ(s.summary.served.size(), 2u);
  EXPECT_EQ(sum(s.summary.served), 6u);
}

// A message with protocol version 3 ends the worker that reads it, while the other keeps serving.
// The wait-idle after it makes sure the refusal is settled before the two ordinary opens are sent.
TEST(Serve, WrongVersionStopsThatWorkerOnlyAndClosesItsConnection) {
  TempData data;
  vl::fltsim::SimConfig c;
  c.reply_timeout_ms = 20000;  // an unread connection would hold the request this long
  SimRun sim(c, {"wait-connections 2", "open-version 3 1 /v3", "wait-idle", "open 2 /after",
                 "open 3 /after2", "wait-idle"});
  Served s;
  serve(s, 2, allow_handlers());
  EXPECT_EQ(s.e(), "thread stopping: driver protocol version 3 != service 2\n");
  EXPECT_EQ(sim.join(), 0);
  auto a = sim.answers();
  ASSERT_EQ(a.size(), 2u);  // both later requests answered by the other worker
  // One remaining worker answers both opens, so the answers come in script order and can be
  // checked by index.
  EXPECT_EQ(a[0]["path"], "/after");
  EXPECT_EQ(a[1]["path"], "/after2");
  EXPECT_EQ(a[0]["connection"], a[1]["connection"]);
  // The stopped worker closed its connection at once: the driver saw it go, no time-out.
  bool abandoned = false, timed_out = false;
  // value("event", "") yields an empty string for lines that carry no event, so those lines are
  // passed over instead of raising an error.
  for (const auto& l : sim.lines()) {
    abandoned |= l.value("event", "") == "abandoned";
    timed_out |= l.value("event", "") == "timed-out";
  }
  EXPECT_TRUE(abandoned);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(sum(s.summary.served), 2u);  // the refused message is not counted as served
}

TEST(Serve, LateRepliesAreCountedNotFatal) {
  TempData data;
  vl::fltsim::SimConfig c;
  c.reply_timeout_ms = 0;  // the driver gives up on every request at once
  c.cache = false;
  SimRun sim(c, script({{"wait-connections 1"}, opens(3, "/slow"), {"wait-idle", "sleep 300"}}));
  Served s;
  serve(s, 1, allow_handlers());
  EXPECT_EQ(s.summary.late_replies, 3u);
  EXPECT_TRUE(s.o().ends_with("served per connection: w0=3\n"
                              "3 reply/replies arrived after the driver had already failed open\n"))
      << s.o();
  EXPECT_EQ(s.e(), "");
}

TEST(Serve, StatisticsEvery200Messages) {
  TempData data;
  vl::fltsim::SimConfig c;
  c.cache = false;
  c.quiet = true;
  SimRun sim(c, script({{"wait-connections 1"}, opens(400, "/s"), {"wait-idle", "wait-commands 2"}}));
  ScanHandlers h = allow_handlers();
  // A verdict that scores every file in 1.5 ms and reads 1 MiB, blocking every tenth.
  h.decide = [n = 0](const ScanRequest&, const RequestFile&, WorkerEnv& env) mutable {
    // The handler fills in the statistics itself, and the server prints them. The fields are
    // shared, so they are changed only under their mutex.
    std::lock_guard<std::mutex> lock(env.stats.mutex);
    ++env.stats.scored;
    // Over 200 files this adds up to 300000 us, a mean of 1.5 ms. Reading 1048576 bytes each time
    // gives 200.0 MB, so a megabyte here is 1048576 bytes.
    env.stats.score_us_total += 1500;
    env.stats.score_us_max = 2500;
    env.stats.bytes_read += 1048576;
    ++env.stats.fell_through;
    env.stats.trust_us_total += 200;
    // Calls 10, 20, 30 and so on block, which makes 20 blocks in the first 200 messages and 40 in
    // all 400.
    bool block = ++n % 10 == 0;
    if (block) ++env.stats.would_block;
    return Decision{block ? PortVerdict::Block : PortVerdict::Allow, block ? ~0ull : 0};
  };
  Served s;
  serve(s, 1, h);
  std::string out = s.o();
  std::string stats200 =
      "[200 scored | mean 1.5 ms, max 2.5 ms | 200.0 MB read | would-block 20, would-arbitrate 0]\n"
      "  [reputation: 0 trusted (0.0%, 0 from cache), 200 fell through to the model | mean trust "
      "check 0.2 ms]\n";
  EXPECT_NE(out.find(stats200), std::string::npos) << out;
  // Entry, miss and cleanup counts are masked because they depend on how far the driver has got
  // when it is asked. Only the wording and the number of such lines are checked.
  EXPECT_EQ(count_of(digits_as_hash(out),
                     "  [kernel cache: # entries | # hits / # misses (#.#% hit) | # invalidated by "
                     "writes | # cleanups, # modified]\n"),
            2u);
  // These figures do not vary: the cache is off, so there are no hits, and the script writes to no
  // file.
  EXPECT_EQ(count_of(out, "(0.0% hit) | 0 invalidated by writes |"), 2u);
  // The closing statistics come after the served line and cover the whole run, not just the
  // messages since the previous print.
  EXPECT_TRUE(out.ends_with("served per connection: w0=400\n"
                            "[400 scored | mean 1.5 ms, max 2.5 ms | 400.0 MB read | would-block 40, "
                            "would-arbitrate 0]\n"
                            "  [reputation: 0 trusted (0.0%, 0 from cache), 400 fell through to the "
                            "model | mean trust check 0.2 ms]\n"))
      << out;
}

// allow_handlers scores nothing, so the worker statistics text is empty and the kernel cache line
// directly follows the header. For the same reason nothing is printed after the served counts.
TEST(Serve, KernelCacheLineOnlyWhenNothingScored) {
  TempData data;
  vl::fltsim::SimConfig c;
  c.cache = false;
  c.quiet = true;
  SimRun sim(c, script({{"wait-connections 1"}, opens(200, "/k"), {"wait-idle", "wait-commands 1"}}));
  Served s;
  serve(s, 1, allow_handlers());
  std::string out = s.o();
  EXPECT_TRUE(out.ends_with("one connection each\n  [kernel cache: 0 entries | 0 hits / 200 misses "
                            "(0.0% hit) | 0 invalidated by writes | 200 cleanups, 0 modified]\n"
                            "served per connection: w0=200\n"))
      << out;
}

// Checks the two text builders directly, without a driver, on figures small enough to work out by
// hand.
TEST(Serve, StatisticsTexts) {
  ScanWorkerStats st;
  // Fresh counters give no text at all, which is what keeps the statistics silent until something
  // has been scored.
  EXPECT_EQ(worker_stats_text(st), "");
  st.scored = 3;
  // 4500 us over 3 files is a mean of 1.5 ms.
  st.score_us_total = 4500;
  st.score_us_max = 3000;
  // One and a half times 1048576 bytes, printed as 1.5 MB.
  st.bytes_read = 3 * 1048576 / 2;
  st.would_block = 1;
  st.would_arbitrate = 2;
  // The line about skipped files appears only because this count is not zero. The statistics in
  // the test with 400 messages leave it out.
  st.too_large = 4;
  // One trusted and two that fell through make three checks: 1 of 3 is 33.3%, and 900 us over 3 is
  // 0.3 ms.
  st.trusted = 1;
  st.trusted_from_cache = 1;
  st.fell_through = 2;
  st.trust_us_total = 900;
  EXPECT_EQ(worker_stats_text(st),
            "[3 scored | mean 1.5 ms, max 3.0 ms | 1.5 MB read | would-block 1, would-arbitrate 2]\n"
            "  (4 file(s) skipped as too large to scan inline)\n"
            "  [reputation: 1 trusted (33.3%, 1 from cache), 2 fell through to the model | mean trust "
            "check 0.3 ms]\n");
  // The values are matched to fields by position, so reordering the struct would change what this
  // checks. 3 hits and 1 miss give 3 / 4 = 75.0%. The last two values do not appear in the line.
  KernelCacheStats k{5, 3, 1, 2, 9, 4, 0, 0};
  EXPECT_EQ(kernel_cache_line(k),
            "  [kernel cache: 5 entries | 3 hits / 1 misses (75.0% hit) | 2 invalidated by writes | "
            "9 cleanups, 4 modified]\n");
}

// An exception from the verdict is caught per request. The file is answered allow, and the same
// worker goes on: with only one worker, the block on the second open proves it survived.
TEST(Serve, FailureInsideTheVerdictAnswersAllowAndGoesOn) {
  TempData data;
  vl::fltsim::SimConfig c;
  c.cache = false;
  SimRun sim(c, {"wait-connections 1", "open 1 /boom", "open 2 /fine", "wait-idle"});
  ScanHandlers h = allow_handlers();
  h.decide = [](const ScanRequest& r, const RequestFile& f, WorkerEnv&) -> Decision {
    // f.text is the file name as text, which is enough to pick the failing request.
    if (f.text == "/boom") throw std::runtime_error("disk on fire");
    (void)r;
    return {PortVerdict::Block, 7};
  };
  Served s;
  serve(s, 1, h);
  auto a = sim.answers();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["verdict"], "allow");
  EXPECT_EQ(a[1]["verdict"], "block");
  EXPECT_EQ(a[1]["score"], 7);
  // worker_failures counts failed requests, not ended workers.
  EXPECT_EQ(s.summary.worker_failures, 1u);
  EXPECT_EQ(s.e(), "  [w0] request 1 failed (disk on fire); answered allow\n");
  EXPECT_TRUE(s.o().ends_with("1 request(s) failed inside a worker and were answered allow\n"));
}

// A write by a suspect process is announced before it happens. The handler reads the file while
// the driver waits for the answer, so it must still see the old content.
TEST(Serve, JournalNotificationGoesToTheJournalBeforeTheWrite) {
  TempData data;
  auto f = data.dir() / "doc.txt";
  vl::port::testing::write_file(f, "before\n");
  SimRun sim({}, {"wait-connections 1", "add-suspect 77", "write 77 " + f.string(),
                  "write 78 " + f.string(), "wait-idle"});
  // Filled by the worker through a reference and read only after serve() has returned, so it needs
  // no lock.
  std::vector<std::string> seen;
  ScanHandlers h = allow_handlers();
  h.journal = [&](const ScanRequest& r, const RequestFile& file, WorkerEnv&) {
    seen.push_back(fmt::format("{} {} {}", r.requester_pid, file.text, vl::port::testing::read_file(*file.open_path)));
    return std::string("journaled");
  };
  // Journal notifications must not take the verdict path. ADD_FAILURE is used because an ASSERT
  // needs a function returning void, and this handler returns a Decision.
  h.decide = [](const ScanRequest&, const RequestFile&, WorkerEnv&) -> Decision {
    ADD_FAILURE() << "a journal notification reached the verdict";
    return {};
  };
  Served s;
  serve(s, 1, h, /*verbose=*/true);
  ASSERT_EQ(seen.size(), 1u);  // pid 78 is no suspect: no notification
  EXPECT_EQ(seen[0], "77 " + f.string() + " before\n");
  // The word the journal handler returned opens the verbose line, followed by the process id and
  // the path.
  EXPECT_NE(s.o().find("  [w0] journaled (pid 77) " + f.string() + "\n"), std::string::npos);
  // Both writes went through in the end. The notification delays the suspect's write but does not
  // stop it.
  EXPECT_EQ(vl::port::testing::read_file(f), "before\nwritten by pid 77\nwritten by pid 78\n");
}

TEST(Serve, NameThatDoesNotDecodeIsReportedNotOpened) {
  TempData data;
  vl::fltsim::SimConfig c;
  c.unpaired_surrogate = true;
  SimRun sim(c, {"wait-connections 1", "open 1 /tmp/x", "wait-idle"});
  // Starts with a value on purpose: if the handler were never called, got would still be set and
  // the check below would fail.
  std::optional<std::filesystem::path> got = std::filesystem::path("unset");
  ScanHandlers h = allow_handlers();
  h.decide = [&](const ScanRequest&, const RequestFile& f, WorkerEnv&) {
    got = f.open_path;
    return Decision{};
  };
  Served s;
  serve(s, 1, h);
  EXPECT_FALSE(got.has_value());
  // The three bytes at the end are U+FFFD in UTF-8, the replacement character shown in place of
  // the bad code unit.
  EXPECT_EQ(s.e(), "  [w0] file name is not valid text, not opened: /tmp/x\xEF\xBF\xBD\n");
}

TEST(Serve, ConnectWithoutRetryPrintsTheCause) {
  TempData data;
  Capture out, err;
  ConnectDeps deps;
  deps.io = {out.file(), err.file()};
  EXPECT_FALSE(connect_filter_port(false, deps).has_value());
  EXPECT_EQ(err.text(), "cannot connect to the filter port: FilterConnectCommunicationPort failed: "
                        "0x80070002\nis vlcflt loaded? (fltmc filters)\n");
  EXPECT_EQ(out.text(), "");
}

// The driver is missing at first and appears during the 25th wait. The sleep function is replaced,
// so the test checks the 5 second interval without spending the time.
TEST(Serve, RetryPatternWhileTheDriverIsMissing) {
  TempData data;
  Capture out, err;
  std::unique_ptr<SimRun> sim;
  int sleeps = 0;
  ConnectDeps deps;
  deps.io = {out.file(), err.file()};
  deps.sleep = [&](std::chrono::seconds s) {
    EXPECT_EQ(s.count(), 5);
    if (++sleeps == 25) sim = std::make_unique<SimRun>(vl::fltsim::SimConfig{});  // the driver arrives
    // With retry on, the loop has no end of its own. This exception is the way out if the
    // connection never succeeds, and the catch below turns it into a test failure.
    if (sleeps > 30) throw std::runtime_error("still no connection");
  };
  std::optional<Port> port;
  try {
    port = connect_filter_port(true, deps);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << out.text();
  }
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(sleeps, 25);
  // Whether the privilege can be enabled depends on the user running the test, so the expected
  // text follows the effective user id.
  std::string privilege = ::geteuid() == 0 ? "ok" : "FAILED";
  std::string na =
      "filter port not available (FilterConnectCommunicationPort failed: 0x80070002); retrying "
      "every 5 s\n";
  // Attempts 0 to 24 fail, each followed by a wait. The reminder is printed on attempts 0, 12 and
  // 24, hence three times, while the load failure is printed once.
  EXPECT_EQ(out.text(), "cannot load vlcflt (FilterLoad 0x80070002 (SeLoadDriverPrivilege enable " +
                            privilege + "), StartService error 1060); waiting for the driver\n" +
                            na + na + na);
  EXPECT_EQ(err.text(), "");
}

// Here loading succeeds each time but the port refuses connections. The loop must still wait
// between attempts instead of spinning on the successful load.
TEST(Serve, RepeatedLoadSuccessWaitsBetweenAttempts) {
  TempData data;
  Capture out, err;
  vl::fltsim::SimConfig refusing;
  refusing.refuse_all = true;  // loaded, but its port refuses connections
  auto sim = std::make_unique<SimRun>(refusing);
  int sleeps = 0;
  ConnectDeps deps;
  deps.io = {out.file(), err.file()};
  deps.sleep = [&](std::chrono::seconds) {
    if (++sleeps == 13) {
      sim.reset();
      sim = std::make_unique<SimRun>(vl::fltsim::SimConfig{});
    }
    if (sleeps > 20) throw std::runtime_error("still no connection");
  };
  std::optional<Port> port;
  try {
    port = connect_filter_port(true, deps);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << out.text();
  }
  ASSERT_TRUE(port.has_value());
  // Attempt 0 prints the load and goes on at once; attempts 1..13 wait; 12 prints the reminder.
  EXPECT_EQ(sleeps, 13);
  std::string na =
      "filter port not available (FilterConnectCommunicationPort failed: 0x80070005); retrying "
      "every 5 s\n";
  // The load is announced once although it is requested again later. The single reminder is the
  // one from attempt 12.
  EXPECT_EQ(out.text(), "driver load requested via FilterLoad: ok\n" + na);
}

// Three cases: no driver, a working driver, and a driver that refuses the statistics query. Only
// the last fails the handshake. Both streams go to one capture, so output on either would be
// noticed.
TEST(Serve, Handshake) {
  TempData data;
  {
    Capture out;
    EXPECT_TRUE(driver_handshake({out.file(), out.file()}));  // no control connection: passes
    EXPECT_EQ(out.text(), "");
  }
  {
    SimRun sim({});
    Capture out;
    EXPECT_TRUE(driver_handshake({out.file(), out.file()}));
    EXPECT_EQ(out.text(), "");
  }
  {
    vl::fltsim::SimConfig c;
    // The handshake relies on this query to tell whether the loaded driver speaks the same
    // protocol, so an error reply counts as a mismatch.
    c.fail_query_stats = true;
    SimRun sim(c);
    Capture out;
    EXPECT_FALSE(driver_handshake({out.file(), out.file()}));
    EXPECT_EQ(out.text(),
              "driver handshake refused (FilterReplyMessage failed: 0x80070057) -- a driver is "
              "loaded but does not speak our protocol version; a restart is needed to finish the "
              "upgrade\n");
  }
}

TEST(Console, ServesUntilTheDriverDropsEveryConnection) {
  TempData data;
  SimRun sim({}, script({{"wait-connections 4"}, opens(8, "/c"), {"wait-idle", "drop", "sleep 2000"}}));
  Capture out, err;
  ConsoleDeps deps = default_console_deps();
  deps.io = {out.file(), err.file()};
  // The empty argument list leaves the parser's defaults in force, which include the four workers
  // expected below.
  std::vector<std::string> args;
  EXPECT_EQ(console_protection(args, deps), 0);
  // The console mode ended on its own while the stand-in still runs: no reconnection.
  EXPECT_EQ(digits_as_hash(out.text()), "connected to \\VellacortPort. Ctrl-C to stop.\n"
                                        "# scan thread(s), one connection each\n"
                                        "served per connection: w#=# w#=# w#=# w#=#\n");
  EXPECT_NE(out.text().find("\n4 scan thread(s)"), std::string::npos);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(sim.answers().size(), 8u);
  std::size_t connects = 0;
  // Each comparison adds 0 or 1. A total of four means one connection per worker and none after
  // the drop.
  for (const auto& l : sim.lines()) connects += l.value("event", "") == "connected";
  EXPECT_EQ(connects, 4u);
  // The report loop ran beside the workers: its folder lies beside the default log.
  EXPECT_TRUE(std::filesystem::is_directory(vl::default_log_path().parent_path() / "reports"));
}

// Without a driver the single attempt fails and the mode returns 1 before setup.start runs, so the
// tracker and the report loop are never started.
TEST(Console, EndsWithOneWithoutTheDriver) {
  TempData data;
  Capture out, err;
  ConsoleDeps deps = default_console_deps();
  deps.io = {out.file(), err.file()};
  std::vector<std::string> args;
  EXPECT_EQ(console_protection(args, deps), 1);
  EXPECT_EQ(err.text(), "cannot connect to the filter port: FilterConnectCommunicationPort failed: "
                        "0x80070002\nis vlcflt loaded? (fltmc filters)\n");
}

// The service's verdict behind the scan server: a hash-listed file and a file the model scores
// above the block threshold reach the driver as blocks, everything else as allow.
TEST(ServeVerdict, BlocksReachTheDriver) {
  TempData data;
  // The second file is 4096 bytes, 4094 of them zero. That share is about 0.9995, well over the
  // model's split at 0.5. The third has no "MZ" at its start.
  const std::string listed = "MZ listed", pe = "MZ" + std::string(4094, '\0'), text = "not a program";
  vl::port::testing::write_file(data.dir() / "listed.exe", listed);
  vl::port::testing::write_file(data.dir() / "model.exe", pe);
  vl::port::testing::write_file(data.dir() / "readme.txt", text);

  auto options = std::make_shared<ScanOptions>();
  options->definitions = std::make_shared<vl::definitions::LiveDefinitions>();
  options->respawn_set = std::make_shared<RespawnSet>();
  // The set is keyed by the lower-case hex SHA-256 of the content, so the file is recognised by
  // its bytes, whatever its name.
  options->block_hashes.insert(vl::hex_lower(vl::sha256(listed)));
  // Feature 0 (the share of zero bytes) above 0.5 scores sigmoid(2) = 0.88.
  auto model = vl::model::lgbm_parse(
      "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=2380\n"
      "objective=binary sigmoid:1\n\nTree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=0\nthreshold=0.5\n"
      "decision_type=2\nleft_child=-1\nright_child=-2\nleaf_value=-2 2\nshrinkage=1\n\nend of trees\n");
  ASSERT_TRUE(model.ok());
  options->model = std::make_shared<const vl::model::LgbmModel>(std::move(*model));
  // The model's 0.88 lies just above this threshold, so the second file blocks on its score alone.
  options->t_block = 0.85;
  options->t_allow = 0.15;
  options->model_only = true;

  std::vector<std::string> queued;
  // Two workers may report verdicts at the same moment, so the list needs its own lock.
  std::mutex queued_mutex;
  VerdictContext ctx;
  ctx.options = options;
  ctx.trust_cache = std::make_shared<vl::trust::TrustCache>();
  ctx.period = std::make_shared<PeriodScanStats>();
  ctx.sink = std::make_shared<CallbackVerdictSink>(
      [&](std::string_view, std::uint32_t, std::string_view reason, double, std::string_view) {
        std::lock_guard<std::mutex> lock(queued_mutex);
        queued.emplace_back(reason);
      });

  SimRun sim({}, {"wait-connections 2", "open 501 " + (data.dir() / "listed.exe").string(),
                  "open 502 " + (data.dir() / "model.exe").string(),
                  "open 503 " + (data.dir() / "readme.txt").string(), "wait-idle"});
  Served s;
  serve(s, 2, verdict_handlers(ctx));
  EXPECT_EQ(sim.join(), 0);

  auto a = sim.answers();
  ASSERT_EQ(a.size(), 3u);
  // Two workers answer in no fixed order, so the answers are looked up by path.
  std::map<std::string, nlohmann::json> by_path;
  for (const auto& l : a) by_path[l["path"].get<std::string>()] = l;
  const auto& l0 = by_path[(data.dir() / "listed.exe").string()];
  const auto& l1 = by_path[(data.dir() / "model.exe").string()];
  const auto& l2 = by_path[(data.dir() / "readme.txt").string()];
  EXPECT_EQ(l0["verdict"], "block");
  // A listed hash carries the largest 64-bit value, 2^64 - 1, instead of a score derived from the
  // model.
  EXPECT_EQ(l0["score"], 18446744073709551615ull);
  EXPECT_EQ(l1["verdict"], "block");
  EXPECT_EQ(l1["score"], 3782994643ull);  // 0.8807970779778823 x 4294967295, truncated
  EXPECT_EQ(l2["verdict"], "allow");
  EXPECT_EQ(l2["score"], 0);

  std::string out = s.o();
  EXPECT_NE(out.find("  BLOCK (hash listed) " + (data.dir() / "listed.exe").string() + "\n"), std::string::npos)
      << out;
  // The path is masked as well, because the temporary folder's name may contain digits.
  EXPECT_NE(digits_as_hash(out).find("  [w#] BLOCK score=#.# (#.# ms) " + digits_as_hash((data.dir() / "model.exe").string()) + "\n"),
            std::string::npos)
      << out;
  // The score is printed with nine decimals: 0.8807970779778823 rounds to 0.880797078.
  EXPECT_NE(out.find("] BLOCK score=0.880797078 ("), std::string::npos) << out;
  EXPECT_NE(out.find("would-block 2, would-arbitrate 0]\n"), std::string::npos) << out;
  EXPECT_EQ(s.e(), "");
  // The hash match and the model's block both count. The text file was answered allow without
  // being counted as examined, so two of the three opens appear.
  EXPECT_EQ(ctx.period->counts.would_block, 2u);
  EXPECT_EQ(ctx.period->counts.examined, 2u);
  // Sorted because either worker may report first. The allowed file queues nothing, which leaves
  // just these two reasons.
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"block", "block-hash-listed"}));
}
