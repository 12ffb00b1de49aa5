// detonate against the real kernel sources: a script whose very first act is to write a file,
// and which starts a child that writes too. The program is held until watched, so the final
// tallies count every file of the script and list the child with its files. Needs root (the
// process connector and fanotify); skips otherwise.
//
// The process events are held back at the start of this process's child until the script's
// first file exists (at most one second): a program that ran before it was watched would have
// written by then and be caught out; a held one cannot write, so the hold only costs its bound.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/data_dir.h"
#include "common/os_error.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/events/tests/capture.h"
#include "response/incident_paths.h"
#include "vlsvc/watchcmd/watchcmd.h"

namespace vl::svc {
namespace {

using response::events::testing::Capture;
using namespace std::chrono_literals;

// Polls `done` every 10 ms for at most 20 seconds; whether it came true.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Holds the delivery of the first start of a child of this process until `open` is true or one
// second has passed; everything else passes through.
class HeldStartSession final : public response::events::TraceSession {
 public:
  HeldStartSession(std::shared_ptr<response::events::TraceSession> inner, std::function<bool()> open)
      : inner_(std::move(inner)), open_(std::move(open)) {}
  response::events::ConsumeResult consume(const std::function<void(const response::events::EventRecord&)>& deliver) override {
    const std::uint32_t self = std::uint32_t(getpid());
    bool held = false;
    return inner_->consume([&](const response::events::EventRecord& e) {
      auto parent = e.property("ParentProcessID");
      if (!held && e.id() == response::events::kProcessStart && parent && response::events::le_u32(*parent) == self) {
        held = true;
        for (int i = 0; i < 100 && !open_(); ++i) std::this_thread::sleep_for(10ms);
      }
      deliver(e);
    });
  }
  void stop() override { inner_->stop(); }
  std::uint32_t enable_file_provider(bool on) override { return inner_->enable_file_provider(on); }

 private:
  std::shared_ptr<response::events::TraceSession> inner_;
  std::function<bool()> open_;
};

std::optional<response::tracker::WatchedTally> tally_other_than(response::tracker::SuspectTracker& t, std::uint32_t root) {
  for (const auto& e : t.watched_tallies())
    if (e.pid != root) return e;
  return std::nullopt;
}

// The final tally line of `pid`, without its label.
std::string counts_of(const std::string& out, std::uint32_t pid) {
  std::istringstream in(out);
  const std::string head = "  pid " + std::to_string(pid) + " ";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(head, 0) == 0) return line.substr(line.rfind(": ") + 2);
  return "(no line)";
}

// The kernel's sessions, with file events only under the test's folder.
class DetonateLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the process connector and fanotify";
    d.out = out.file();
    d.err = err.file();
    d.tracker_housekeeping = false;
    d.watchers.session_options.file_roots = {dir.path()};
    for (auto kind : {response::events::SessionKind::Process, response::events::SessionKind::File}) {
      auto probe = response::events::start_trace_session("probe", kind, d.watchers.session_options);
      if (!probe && probe.error().access_denied) GTEST_SKIP() << "the kernel refused: " << probe.error().code;
      ASSERT_TRUE(probe.ok()) << vl::os_error_text(probe.error().code);
    }
  }
  vl::testing::TempDir dir{"vl-detonate-live"};
  WatchCommandDeps d;
  Capture out, err;
};

// The program is started and ends at once, but its exit never reaches the tracker.
TEST_F(DetonateLive, AProgramThatCannotBeLaunchedLeavesNoTrackerLine) {
  const std::string program = vl::path_text(dir / "missing");
  EXPECT_EQ(cmd_detonate(program, {}, d), 1);
  const std::string text = out.text();
  EXPECT_NE(text.find("detonate: launching " + program + " \n"), std::string::npos) << text;
  EXPECT_EQ(text.find("suspect exit"), std::string::npos) << text;
  EXPECT_EQ(text.find("suspect:"), std::string::npos) << text;
  EXPECT_EQ(text.find("detonate: watching"), std::string::npos) << text;
  EXPECT_EQ(err.text(), "detonate: cannot launch " + program + ": " + vl::os_error_text(ENOENT) + "\n");
}

TEST_F(DetonateLive, TheFirstWriteAndTheFirstChildAreCounted) {

  // The child waits at the gate until the test has seen it under watch, so that its writes
  // cannot race the tracker's handling of its start.
  const std::string work = vl::path_text(dir.path());
  const std::string gate = work + "/gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  const std::string script = vl::path_text(dir.write("attack.sh",
                                                      "#!/bin/sh\n"
                                                      "echo 1 > \"$1/f1\"\n"
                                                      "echo 2 > \"$1/f2\"\n"
                                                      "echo 3 > \"$1/f3\"\n"
                                                      "/bin/sh -c 'read go < \"$1/gate\"; echo 4 > \"$1/c1\"; "
                                                      "echo 5 > \"$1/c2\"' child \"$1\" &\n"));
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);

  const auto first_file = dir / "f1";
  d.watchers.start_session = [first_file](const std::string& name, response::events::SessionKind kind,
                                          const response::events::SessionOptions& options)
      -> vl::Result<std::shared_ptr<response::events::TraceSession>, response::events::SessionError> {
    auto s = response::events::start_trace_session(name, kind, options);
    if (!s || kind != response::events::SessionKind::Process) return s;
    return std::shared_ptr<response::events::TraceSession>(
        std::make_shared<HeldStartSession>(*s, [first_file] { return std::filesystem::exists(first_file); }));
  };

  std::uint32_t root = 0, child = 0;
  bool gate_opened = false, child_wrote = false;
  d.settle = [&](response::tracker::SuspectTracker& t, std::uint32_t pid) {
    root = pid;
    eventually([&] {
      auto other = tally_other_than(t, pid);
      if (other) child = other->pid;
      return other.has_value();
    });
    // Opened whatever happened above, so the child never stays blocked.
    gate_opened = eventually([&] {
      int fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;
      (void)!write(fd, "go\n", 3);
      close(fd);
      return true;
    });
    // Both of the child's files created and written before the final tallies are taken.
    child_wrote = child != 0 && eventually([&] {
      auto other = tally_other_than(t, pid);
      return other && other->creates >= 2 && other->writes >= 2;
    });
  };
  ASSERT_EQ(cmd_detonate(script, {work}, d), 0) << err.text();
  const std::string text = out.text();
  EXPECT_TRUE(gate_opened);
  ASSERT_NE(child, 0u) << "the child was never watched\n" << text;
  EXPECT_TRUE(child_wrote) << text;
  EXPECT_NE(text.find("detonate: launching " + script + " " + work + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("detonate: watching pid " + std::to_string(root) + " and its children"), std::string::npos);
  // Every file the script made, the very first included, and the child's two.
  EXPECT_EQ(counts_of(text, root), "3 creates, 3 writes, 0 renames, 0 deletes") << text;
  EXPECT_EQ(counts_of(text, child), "2 creates, 2 writes, 0 renames, 0 deletes") << text;
  EXPECT_NE(text.find("detonate: check " + vl::path_text(response::incidents_dir()) + " for the record.\n"), std::string::npos);
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace vl::svc
