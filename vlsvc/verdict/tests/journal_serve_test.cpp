// Kind-1 notifications through the scan server into one long-lived journal, across reconnects.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "common/testing/test_env.h"
#include "port/tests/sim_fixture.h"
#include "response/journal/journal.h"
#include "response/restore/restore.h"
#include "vlsvc/verdict/verdict.h"

using namespace vl::response;
using namespace vl::svc;
using vl::port::testing::SimRun;
using vl::port::testing::TempData;

namespace {

void serve_once(const ScanHandlers& h, std::FILE* out, std::uint64_t workers = 2) {
  ServeIo io{out, out};
  ConnectDeps deps;
  deps.io = io;
  auto first = connect_filter_port(false, deps);
  ASSERT_TRUE(first.has_value());
  serve_filter_port({workers, true}, h, std::move(*first), io);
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

// The driver lets a write through when the service answers too late; the copy the service takes
// after that may already hold the change. The journal learns it from the refused reply, writes
// the copy's line again marked "unheld", and restore will not put that copy back.
TEST(JournalServe, ACopyTakenAfterALateReplyIsMarkedAndNotRestored) {
  TempData data;
  auto a = data.dir() / "a.txt", b = data.dir() / "b.txt";
  vl::port::testing::write_file(a, "original a\n");
  vl::port::testing::write_file(b, "original b\n");
  vl::fltsim::SimConfig cfg;
  // a's answer is late whatever the time-out (its copy waits for the driver to give up); b's must
  // come in time, on a machine as busy as a sanitizer build under a parallel test run makes it.
  cfg.reply_timeout_ms = 3000;
  // The last command is the test's: it comes once the late answer has been seen.
  SimRun sim(cfg, {"wait-connections 2", "add-suspect 900", "write 900 " + a.string(), "write 900 " + b.string(),
                   "wait-idle", "wait-commands 1", "drop", "exit"});
  std::FILE* out = vl::testing::temp_file();
  auto journal = std::make_shared<JournalState>(JournalConfig{data.dir() / "journal", {}, true, nullptr, out});
  ScanHandlers h = allow_handlers();
  h.journal = [inner = journal_handler(journal), &sim, a](const vl::port::ScanRequest& r, const RequestFile& f,
                                                           WorkerEnv& env) {
    // The service is slow with a: the driver has let its write through by the time it copies.
    if (f.text == a.string()) {
      EXPECT_TRUE(sim.wait_for([&](const nlohmann::json& l) {
        return l.value("event", "") == "written" && l.value("path", "") == a.string();
      }));
    }
    return inner(r, f, env);
  };
  auto served = std::async(std::launch::async, [&] { serve_once(h, out); });
  ASSERT_TRUE(sim.wait_for([](const nlohmann::json& l) { return !l.contains("event") && l.value("late", false); }));
  {
    auto control = vl::port::connect_control_port();
    ASSERT_TRUE(control.ok());
    ASSERT_TRUE(vl::port::clear_suspects(*control).ok());
    vl::port::close_port(*control);
  }
  served.wait();
  EXPECT_EQ(sim.join(), 0);
  // The copies' numbers follow the order the copies were made in: b's may come first.
  auto dir = data.dir() / "journal" / "900";
  std::string manifest = vl::port::testing::read_file(dir / "manifest.jsonl");
  std::vector<nlohmann::json> marked;
  for (std::size_t at = 0, nl; (nl = manifest.find('\n', at)) != std::string::npos; at = nl + 1)
    if (manifest.compare(nl - 15, 15, ",\"unheld\":true}") == 0) marked.push_back(nlohmann::json::parse(manifest.substr(at, nl - at)));
  ASSERT_EQ(marked.size(), 1u) << manifest;
  EXPECT_EQ(marked[0].value("orig", ""), a.string());
  const std::uint64_t seq = marked[0].value("seq", std::uint64_t(0));
  EXPECT_EQ(vl::port::testing::read_file(dir / seq_name(seq, ".orig")), "original a\nwritten by pid 900\n");
  auto s = vl::response::restore_from_journal(dir, dir / "evidence", false);
  EXPECT_EQ(vl::response::format_restore_summary(s),
            "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 1");
  EXPECT_NE(std::find(s.lines.begin(), s.lines.end(),
                      fmt::format("seq {}: copied after the write had gone through (unheld) -- NOT restoring {}", seq,
                                  a.string())),
            s.lines.end());
  EXPECT_EQ(vl::port::testing::read_file(a), "original a\nwritten by pid 900\n");  // left as it is
  EXPECT_EQ(vl::port::testing::read_file(b), "original b\n");
  std::fclose(out);
}

// ---- live mode: real writes held by fanotify until the journal has the original ------------
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "port/port.h"
#include "response/kill/cgroup_posix.h"

#include <pthread.h>

#include <fstream>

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
  // Copies of /bin/true under these names in the watched folder, once the stand-in watches
  // program starts there; otherwise why it cannot (the test is skipped).
  std::string with_programs(std::initializer_list<const char*> names) {
    if (!live->sim) return "fanotify permission events not available: " + live->skip;
    if (!sim().wait_event("watching")) return "the stand-in did not start watching";
    bool executions = false;
    for (const auto& l : sim().lines())
      if (l.value("event", "") == "watching") executions = l.value("executions", false);
    if (!executions) return "no FAN_OPEN_EXEC_PERM";
    for (const char* name : names) {
      std::filesystem::copy_file("/bin/true", docs / name);
      std::filesystem::permissions(docs / name, std::filesystem::perms::owner_all);
    }
    return {};
  }
  void serve(const ScanHandlers& h, std::uint64_t workers = 2) {
    ASSERT_TRUE(sim().wait_event("watching"));
    served = std::async(std::launch::async, [this, h, workers] { serve_once(h, out, workers); });
    ASSERT_TRUE(sim().wait_event("connected", std::size_t(workers)));
  }
  // The writer child, waiting for its go.
  void spawn() {
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    child = spawn_writer(doc.string(), go[0], done[1]);
  }
  // Lets the writer go (a suspect when `suspect`); false when the write never finished.
  void start_writer(bool suspect = true) {
    if (child < 0) spawn();
    if (suspect) add_suspect_now(sim(), child);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
  }
  bool finish_writer() {
    bool finished = wait_byte(done[0], 20000);
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    return finished;
  }
  // Serves with `h`, then lets the suspect child write; false when the write never finished.
  void run_writer(const ScanHandlers& h, bool* finished) {
    serve(h);
    start_writer();
    *finished = finish_writer();
  }
  std::filesystem::path journal_dir() const { return data.dir() / "journal" / std::to_string(child); }
  // Handlers that journal into the scene's data folder, and whose scans wait for `released` (a
  // service stuck in a scan).
  ScanHandlers journal_with_stuck_scans(std::shared_future<void> released) {
    auto journal = std::make_shared<JournalState>(JournalConfig{data.dir() / "journal", {}, true, nullptr, out});
    ScanHandlers h = allow_handlers();
    h.decide = [released](const vl::port::ScanRequest&, const RequestFile&, WorkerEnv&) {
      released.wait();
      return Decision{};
    };
    h.journal = journal_handler(journal);
    return h;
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

// Runs a program in a child: its pid and exit code, or 100 + errno when it could not start.
std::pair<pid_t, int> run_program(const std::filesystem::path& p) {
  pid_t c = ::fork();
  if (c == 0) {
    char* argv[] = {const_cast<char*>(p.c_str()), nullptr};
    ::execv(p.c_str(), argv);
    _exit(100 + errno);
  }
  int status = -1;
  ::waitpid(c, &status, 0);
  return {c, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The only worker is stuck in the scan of a program's start; the start goes on at its deadline,
// but the suspect's open that follows on the same connection waits for its own answer, however
// late, and no other answer (the stuck scan's, which comes too late) lets it through.
TEST(JournalLive, ASuspectsOpenWaitsForItsOwnAnswerPastTheDeadline) {
  LiveScene scene("doc.txt", 200);
  if (auto why = scene.with_programs({"prog"}); !why.empty()) GTEST_SKIP() << why;
  std::promise<void> release;
  ScanHandlers h = scene.journal_with_stuck_scans(release.get_future().share());
  scene.serve(h, 1);
  EXPECT_EQ(run_program(scene.docs / "prog").second, 0);  // let through at its deadline
  ASSERT_EQ(count_events(scene.sim(), "live-released", "timed-out"), 1u);
  scene.start_writer();
  ASSERT_TRUE(scene.sim().wait_for([&](const nlohmann::json& l) {
    return l.value("event", "") == "live-held" && l.value("path", "") == scene.doc.string();
  }));
  // Past the reply time-out and the time-out's grace: still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(wait_byte(scene.done[0], 0));
  release.set_value();
  EXPECT_TRUE(scene.finish_writer());
  EXPECT_EQ(vl::port::testing::read_file(scene.journal_dir() / "000001.orig"), "original\n");
  EXPECT_EQ(vl::port::testing::read_file(scene.journal_dir() / "manifest.jsonl").find("unheld"), std::string::npos);
  EXPECT_EQ(vl::port::testing::read_file(scene.doc), "ENCRYPTED");
  EXPECT_EQ(count_events(scene.sim(), "live-released", "timed-out"), 1u);  // the program's start only
  EXPECT_EQ(count_events(scene.sim(), "live-released", "answered"), 2u);   // the read and the write
  auto answers = scene.sim().answers();
  ASSERT_FALSE(answers.empty());
  EXPECT_TRUE(answers.front().value("late", false));  // the stuck scan's answer came too late
}

// With no service connected, nothing can journal a suspect's open: it is denied.
TEST(JournalLive, ASuspectsOpenIsDeniedWhileNoServiceIsConnected) {
  LiveScene scene("doc.txt", 5000);
  if (!scene.live->sim) GTEST_SKIP() << "fanotify permission events not available: " << scene.live->skip;
  ASSERT_TRUE(scene.sim().wait_event("watching"));
  scene.start_writer();
  int status = -1;
  ::waitpid(scene.child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;  // its open for writing failed
  EXPECT_EQ(vl::port::testing::read_file(scene.doc), "original\n");
  EXPECT_EQ(count_events(scene.sim(), "live-released", "no-service"), 2u);
}

// One thread of a suspect starts a program (held for its scan) while another opens a document:
// the other thread's open is its own, held and journaled; only the starting thread's open of
// the program's image goes through unannounced.
TEST(JournalLive, AnotherThreadsOpenDuringAHeldStartIsJournaled) {
  // The start stays held until the test lets its scan answer: let through by its deadline, the
  // execution would end the other thread (an exec ends every other thread of its process) before
  // a slow machine had it open the document.
  LiveScene scene("doc.txt", 120000);
  if (auto why = scene.with_programs({"prog"}); !why.empty()) GTEST_SKIP() << why;
  std::promise<void> release;
  ScanHandlers h = scene.journal_with_stuck_scans(release.get_future().share());
  scene.serve(h, 2);
  ASSERT_EQ(::pipe(scene.go), 0);
  ASSERT_EQ(::pipe(scene.done), 0);
  const std::string doc = scene.doc.string(), prog = (scene.docs / "prog").string();
  const std::string go = std::to_string(scene.go[0]), done = std::to_string(scene.done[1]);
  scene.child = ::fork();
  if (scene.child == 0) {
    // The same process from its first instruction on: the program keeps the pid and the pipes.
    ::execl(VL_EXEC_BESIDE_OPEN, VL_EXEC_BESIDE_OPEN, doc.c_str(), prog.c_str(), go.c_str(), done.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  add_suspect_now(scene.sim(), scene.child);
  ASSERT_EQ(::write(scene.go[1], "g", 1), 1);  // the main thread starts the program
  ASSERT_TRUE(scene.sim().wait_for([](const nlohmann::json& l) {
    return l.value("event", "") == "live-held" && l.value("exec", false);
  }));
  ASSERT_EQ(::write(scene.go[1], "g", 1), 1);  // the other thread opens the document
  EXPECT_TRUE(wait_byte(scene.done[0], 20000));
  release.set_value();
  int status = -1;
  ::waitpid(scene.child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;  // the program ran
  EXPECT_EQ(vl::port::testing::read_file(scene.journal_dir() / "000001.orig"), "original\n");
  EXPECT_EQ(vl::port::testing::read_file(scene.doc), "ENCRYPTED");
  bool other_thread = false;
  for (const auto& l : scene.sim().lines())
    if (l.value("event", "") == "live-held" && l.value("path", "") == scene.doc.string())
      other_thread = l.value("tid", 0u) != l.value("pid", 0u) && l.value("pid", 0u) == std::uint32_t(scene.child);
  for (const auto& l : scene.sim().lines())
    if (l.value("event", "") == "watching" && !l.value("threads", false)) other_thread = true;  // not told apart
  EXPECT_TRUE(other_thread);
}

// A process in one of the service's tree groups is a suspect from its first open, though the
// suspect set never named it (a sibling or an orphan of a watched tree).
TEST(JournalLive, AMemberOfATreeGroupIsHeldWithoutBeingInTheSuspectSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto mount = vl::response::cgroup2_mount();
  if (!mount) GTEST_SKIP() << "no cgroup2 mount";
  LiveScene scene("doc.txt", 5000);
  if (!scene.live->sim) GTEST_SKIP() << "fanotify permission events not available: " << scene.live->skip;
  ASSERT_TRUE(scene.sim().wait_event("watching"));
  const std::filesystem::path service = *mount / vl::response::service_group_name();
  const std::filesystem::path tree = service / "tree-x";
  std::error_code ec;
  std::filesystem::create_directories(tree, ec);
  if (ec) GTEST_SKIP() << "cannot make " << tree << ": " << ec.message();
  struct Cleanup {
    std::filesystem::path tree, service;
    ~Cleanup() {
      ::rmdir(tree.c_str());
      ::rmdir(service.c_str());
    }
  } cleanup{tree, service};
  auto journal =
      std::make_shared<JournalState>(JournalConfig{scene.data.dir() / "journal", {}, true, nullptr, scene.out});
  ScanHandlers h = allow_handlers();
  h.journal = journal_handler(journal);
  scene.serve(h);
  scene.spawn();
  {
    std::ofstream procs(tree / "cgroup.procs");
    procs << scene.child << "\n";
    procs.flush();
    ASSERT_TRUE(procs.good()) << "cannot move the child into " << tree;
  }
  scene.start_writer(/*suspect=*/false);
  EXPECT_TRUE(scene.finish_writer());
  EXPECT_EQ(vl::port::testing::read_file(scene.journal_dir() / "000001.orig"), "original\n");
  EXPECT_EQ(vl::port::testing::read_file(scene.doc), "ENCRYPTED");
  EXPECT_EQ(count_events(scene.sim(), "live-released", "answered"), 2u);
  EXPECT_EQ(count_events(scene.sim(), "command"), 0u);  // the suspect set was never touched
}

// A program started from a watched folder waits for its kind-0 verdict, whoever starts it; a
// block denies the start, and the verdict cache answers the next start of an allowed one.
TEST(JournalLive, AProgramStartedFromTheFolderWaitsForItsVerdict) {
  LiveScene scene("doc.txt", 5000);
  if (auto why = scene.with_programs({"good", "bad"}); !why.empty()) GTEST_SKIP() << why;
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
  auto run = run_program;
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
