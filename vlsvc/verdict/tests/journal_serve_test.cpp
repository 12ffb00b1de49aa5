// Kind-1 notifications through the scan server into one long-lived journal, across reconnects.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/testing/test_env.h"
#include "port/tests/sim_fixture.h"
#include "response/journal/journal.h"
#include "vlsvc/verdict/verdict.h"

using namespace vl::response;
using namespace vl::svc;
using vl::port::testing::SimRun;
using vl::port::testing::TempData;

namespace {

void serve_once(const ScanHandlers& h, std::FILE* out) {
  ServeIo io{out, out};
  ConnectDeps deps;
  deps.io = io;
  auto first = connect_filter_port(false, deps);
  ASSERT_TRUE(first.has_value());
  serve_filter_port({2, true}, h, std::move(*first), io);
}

}  // namespace

TEST(JournalServe, AReconnectNeitherRenumbersNorOverwrites) {
  TempData data;
  auto a = data.dir() / "a.txt", b = data.dir() / "b.txt";
  vl::port::testing::write_file(a, "original a\n");
  vl::port::testing::write_file(b, "original b\n");
  SimRun sim({}, {"wait-connections 2", "add-suspect 900", "write 900 " + a.string(), "wait-idle", "drop",
                  "wait-connections 2", "write 900 " + a.string(), "write 900 " + b.string(), "wait-idle",
                  "drop", "exit"});
  std::FILE* out = vl::testing::temp_file();
  auto journal = std::make_shared<JournalState>(JournalConfig{data.dir() / "journal", {}, true, nullptr, out});
  ScanHandlers h = allow_handlers();
  h.journal = journal_handler(journal);
  serve_once(h, out);  // until the stand-in drops every connection
  serve_once(h, out);  // the next serving cycle, same journal
  EXPECT_EQ(sim.join(), 0);
  auto dir = data.dir() / "journal" / "900";
  EXPECT_EQ(vl::port::testing::read_file(dir / "000001.orig"), "original a\n");
  EXPECT_EQ(vl::port::testing::read_file(dir / "000002.orig"), "original b\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "000003.orig"));
  std::string manifest = vl::port::testing::read_file(dir / "manifest.jsonl");
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 2);
  EXPECT_NE(manifest.find("{\"seq\":1,\"orig\":\"" + a.string() + "\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("{\"seq\":2,\"orig\":\"" + b.string() + "\""), std::string::npos) << manifest;
  EXPECT_EQ(vl::port::testing::read_file(a), "original a\nwritten by pid 900\nwritten by pid 900\n");
  std::fclose(out);
}

// ---- live mode: real writes held by fanotify until the journal has the original ------------
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "port/port.h"

namespace {

// A child that, on a byte from `go`, reads the file, then opens it for writing, truncates and
// writes "ENCRYPTED", and reports with a byte on `done`.
pid_t spawn_writer(const std::string& path, int go, int done) {
  pid_t p = ::fork();
  if (p == 0) {
    char b;
    if (::read(go, &b, 1) != 1) _exit(1);
    int r = ::open(path.c_str(), O_RDONLY);
    if (r >= 0) ::close(r);
    int w = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (w < 0 || ::write(w, "ENCRYPTED", 9) != 9) _exit(2);
    ::close(w);
    b = 'd';
    if (::write(done, &b, 1) != 1) _exit(3);
    _exit(0);
  }
  return p;
}

bool wait_byte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char b;
  return ::read(fd, &b, 1) == 1;
}

struct LiveRun {
  std::unique_ptr<SimRun> sim;
  std::string skip;
  LiveRun(const std::filesystem::path& folder, std::uint32_t reply_timeout_ms) {
    vl::fltsim::SimConfig cfg;
    cfg.watch = {folder};
    cfg.reply_timeout_ms = reply_timeout_ms;
    try {
      sim = std::make_unique<SimRun>(cfg);
    } catch (const std::exception& e) {
      skip = e.what();
    }
  }
};

std::size_t count_events(SimRun& sim, const std::string& name, const std::string& after = {}) {
  std::size_t n = 0;
  for (const auto& l : sim.lines())
    if (l.value("event", "") == name && (after.empty() || l.value("after", "") == after)) ++n;
  return n;
}

void add_suspect_now(SimRun& sim, pid_t pid) {
  auto control = vl::port::connect_control_port();
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE(vl::port::add_suspect(*control, std::uint32_t(pid)).ok());
  vl::port::close_port(*control);
  ASSERT_TRUE(sim.wait_event("command"));
}

// The stand-in watching <data>/docs, a scan server with `h` serving it, and a suspect child that
// reads and then overwrites <docs>/<name>.
struct LiveScene {
  TempData data;
  std::filesystem::path docs = data.dir() / "docs";
  std::filesystem::path doc;
  std::FILE* out = vl::testing::temp_file();
  std::unique_ptr<LiveRun> live;
  std::future<void> served;
  int go[2] = {-1, -1}, done[2] = {-1, -1};
  pid_t child = -1;

  LiveScene(const std::string& name, std::uint32_t reply_timeout_ms) : doc(docs / name) {
    std::filesystem::create_directories(doc.parent_path());
    vl::port::testing::write_file(doc, "original\n");
    live = std::make_unique<LiveRun>(docs, reply_timeout_ms);
  }
  SimRun& sim() { return *live->sim; }
  // Serves with `h`, then lets the suspect child write; false when the write never finished.
  void run_writer(const ScanHandlers& h, bool* finished) {
    ASSERT_TRUE(sim().wait_event("watching"));
    served = std::async(std::launch::async, [this, h] { serve_once(h, out); });
    ASSERT_TRUE(sim().wait_for([](const nlohmann::json& l) { return l.value("event", "") == "connected"; }));
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    child = spawn_writer(doc.string(), go[0], done[1]);
    add_suspect_now(sim(), child);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    *finished = wait_byte(done[0], 20000);
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
  }
  ~LiveScene() {
    if (live->sim) live->sim->stop();
    if (served.valid()) served.wait();
    for (int fd : {go[0], go[1], done[0], done[1]})
      if (fd >= 0) ::close(fd);
    std::fclose(out);
  }
};

}  // namespace

TEST(JournalLive, AWriteWaitsUntilTheOriginalIsJournaled) {
  LiveScene scene("sub/doc.txt", 5000);
  if (!scene.live->sim) GTEST_SKIP() << "fanotify permission events not available: " << scene.live->skip;
  auto journal =
      std::make_shared<JournalState>(JournalConfig{scene.data.dir() / "journal", {}, true, nullptr, scene.out});
  ScanHandlers h = allow_handlers();
  h.journal = journal_handler(journal);
  bool finished = false;
  scene.run_writer(h, &finished);
  EXPECT_TRUE(finished);
  auto dir = scene.data.dir() / "journal" / std::to_string(scene.child);
  EXPECT_EQ(vl::port::testing::read_file(dir / "000001.orig"), "original\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "000002.orig"));  // one copy for both opens
  EXPECT_EQ(vl::port::testing::read_file(scene.doc), "ENCRYPTED");
  // The read waits for its answer as the write does: the original is copied before either.
  EXPECT_EQ(count_events(scene.sim(), "live-held"), 2u);
  EXPECT_EQ(count_events(scene.sim(), "live-released", "answered"), 2u);
}

TEST(JournalLive, AServiceThatDoesNotAnswerDelaysTheWriteOnlyUntilTheTimeOut) {
  LiveScene scene("doc.txt", 300);
  if (!scene.live->sim) GTEST_SKIP() << "fanotify permission events not available: " << scene.live->skip;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ScanHandlers h = allow_handlers();
  h.journal = [released](const vl::port::ScanRequest&, const RequestFile&, WorkerEnv&) {
    released.wait();  // a service stuck in its copy
    return std::string("journal-FAIL");
  };
  bool finished = false;
  scene.run_writer(h, &finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(count_events(scene.sim(), "live-released", "timed-out"), 2u);  // the read, then the write
  EXPECT_EQ(vl::port::testing::read_file(scene.doc), "ENCRYPTED");
  release.set_value();
}

// A program started from a watched folder waits for its kind-0 verdict, whoever starts it; a
// block denies the start, and the verdict cache answers the next start of an allowed one.
TEST(JournalLive, AProgramStartedFromTheFolderWaitsForItsVerdict) {
  LiveScene scene("doc.txt", 5000);
  if (!scene.live->sim) GTEST_SKIP() << "fanotify permission events not available: " << scene.live->skip;
  ASSERT_TRUE(scene.sim().wait_event("watching"));
  for (const auto& l : scene.sim().lines())
    if (l.value("event", "") == "watching" && !l.value("executions", false)) GTEST_SKIP() << "no FAN_OPEN_EXEC_PERM";
  for (const char* name : {"good", "bad"}) {
    std::filesystem::copy_file("/bin/true", scene.docs / name);
    std::filesystem::permissions(scene.docs / name, std::filesystem::perms::owner_all);
  }
  struct Seen {
    std::mutex m;
    std::vector<std::pair<std::string, std::uint32_t>> requests;  // path, requester
  };
  auto seen = std::make_shared<Seen>();
  ScanHandlers h = allow_handlers();
  h.decide = [seen](const vl::port::ScanRequest& r, const RequestFile& f, WorkerEnv&) {
    std::lock_guard lock(seen->m);
    seen->requests.emplace_back(f.text, r.requester_pid);
    Decision d;
    if (f.text.ends_with("/bad")) d.verdict = vl::port::PortVerdict::Block;
    return d;
  };
  scene.served = std::async(std::launch::async, [&scene, h] { serve_once(h, scene.out); });
  ASSERT_TRUE(scene.sim().wait_for([](const nlohmann::json& l) { return l.value("event", "") == "connected"; }));
  // Runs a program in a child: its exit code, or 100 + errno when it could not start.
  auto run = [](const std::filesystem::path& p) {
    pid_t c = ::fork();
    if (c == 0) {
      char* argv[] = {const_cast<char*>(p.c_str()), nullptr};
      ::execv(p.c_str(), argv);
      _exit(100 + errno);
    }
    int status = -1;
    ::waitpid(c, &status, 0);
    return std::make_pair(c, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  };
  auto [good_pid, good] = run(scene.docs / "good");
  EXPECT_EQ(good, 0);
  auto [bad_pid, bad] = run(scene.docs / "bad");
  EXPECT_EQ(bad, 100 + EPERM);
  auto [again_pid, again] = run(scene.docs / "good");
  EXPECT_EQ(again, 0);
  std::lock_guard lock(seen->m);
  ASSERT_EQ(seen->requests.size(), 2u);  // the second start of "good" came from the cache
  EXPECT_EQ(seen->requests[0], std::make_pair((scene.docs / "good").string(), std::uint32_t(good_pid)));
  EXPECT_EQ(seen->requests[1], std::make_pair((scene.docs / "bad").string(), std::uint32_t(bad_pid)));
  std::size_t denied = 0, cache_hits = 0;
  for (const auto& l : scene.sim().lines()) {
    if (l.value("event", "") == "live-released" && l.value("denied", false)) ++denied;
    if (l.value("event", "") == "cache-hit" && l.value("exec", false)) ++cache_hits;
  }
  EXPECT_EQ(denied, 1u);
  EXPECT_EQ(cache_hits, 1u);
}
