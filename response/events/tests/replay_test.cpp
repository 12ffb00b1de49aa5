// The JSON-lines replay source feeding the process table and a recording tracker, with the
// replay's clock; and its handling of lines that are not events.
#include <gtest/gtest.h>

#include <string>

#include "common/testing/test_temp_dir.h"
#include "response/events/replay.h"
#include "response/events/tests/capture.h"
#include "response/events/tests/recording_sink.h"

namespace vl::response::events {
namespace {

using testing::Capture;
using testing::RecordingSink;

// A raw string, so each double backslash reaches the JSON parser as an escape for one backslash.
// The blank line is neither delivered nor rejected, which leaves eight events: two starts, four
// file events and two exits.
constexpr const char* kScript = R"({"session":"process","id":1,"pid":100,"ppid":4,"image":"C:\\Users\\a\\x.exe","tick_ms":1000}
{"session":"process","id":1,"pid":101,"ppid":100,"image":"C:\\Windows\\System32\\vssadmin.exe","tick_ms":1100}

{"session":"file","id":30,"pid":101,"name":"C:\\Users\\a\\Documents\\r.txt","file_object":7,"time_ms":5000}
{"session":"file","id":16,"pid":101,"file_object":7,"time_ms":5001}
{"session":"file","id":27,"pid":101,"name":"C:\\Users\\a\\Documents\\r.txt.locked","file_object":7,"time_ms":5002}
{"session":"file","id":16,"pid":555,"file_object":8,"time_ms":5003}
{"session":"process","id":2,"pid":101,"tick_ms":9000}
{"session":"process","id":2,"pid":4242,"tick_ms":9100,"note":"unknown pid, extra member"}
)";

TEST(Replay, FeedsTheTableAndTheTrackerInOrderWithItsClock) {
  Capture out;
  auto sink = std::make_shared<RecordingSink>(true);
  // The root of the inherited watch: 100 names 4 as its parent and 101 names 100, so both become
  // watched without a call of their own.
  sink->watch(4);
  ReplayClock clock;
  ProcessContext ctx;
  ctx.table = std::make_shared<ProcWatch>();
  ctx.tracker = sink;
  ctx.verbose = true;
  ctx.out = out.file();
  // The table takes its times from the replay's clock, so pid 101 gets the exit time 9000 from its
  // own line, and the last line leaves the clock at 9100.
  ctx.tick_ms = [&] { return clock(); };
  ReplayStats st = replay_events(kScript, &ctx, sink.get(), &clock);
  EXPECT_EQ(st.delivered, 8u);
  EXPECT_EQ(st.rejected, 0u);
  EXPECT_EQ(clock(), 9100u);

  auto starts = sink->starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[0].watched && starts[1].watched);  // inherited from pid 4, then from 100
  EXPECT_EQ(starts[1].image, "C:\\Windows\\System32\\vssadmin.exe");
  // The exit of 4242 reaches the tracker although no start was seen for it; the verbose output
  // below has no line for it.
  EXPECT_EQ(sink->exits(), (std::vector<std::uint32_t>{101, 4242}));
  auto files = sink->files();
  // Delivered counts events handed on, not events kept: the one from 555 is among the eight but
  // stops at the watch check.
  ASSERT_EQ(files.size(), 3u);  // pid 555 is not watched
  EXPECT_EQ(files[0].id, 30);
  EXPECT_EQ(files[0].name, "C:\\Users\\a\\Documents\\r.txt");
  EXPECT_EQ(files[1].id, 16);
  EXPECT_EQ(files[1].name, std::nullopt);
  EXPECT_EQ(files[1].file_object, 7u);
  EXPECT_EQ(files[2].name, "C:\\Users\\a\\Documents\\r.txt.locked");
  EXPECT_EQ(files[2].time_ms, 5002u);
  EXPECT_EQ(ctx.table->procs.at(101).exit_ms, std::optional<std::uint64_t>(9000));
  // Pid 4 never started in the script, so the table has no name for it and prints a question mark.
  // Pid 100 is known by the time 101 starts. Images are shortened to their base names.
  EXPECT_EQ(out.text(),
            "proc start 100 x.exe <- 4 ?\n"
            "proc start 101 vssadmin.exe <- 100 x.exe\n"
            "proc exit  101 vssadmin.exe\n");
}

TEST(Replay, LinesThatAreNotEventsAreCountedAndSkipped) {
  struct Case {
    std::string line;
    std::string error;
  };
  // One byte past the limit, the smallest length that must be refused.
  const std::string long_name(kReplayMaxTextBytes + 1, 'a');
  const Case cases[] = {
      {"not json", "line 1: "},
      {"[1,2]", "line 1: not an object"},
      {R"({"id":1,"pid":1})", "line 1: \"session\" must be \"process\" or \"file\""},
      {R"({"session":"net","id":1,"pid":1})", "line 1: \"session\" must be \"process\" or \"file\""},
      {R"({"session":"file","pid":1})", "line 1: \"id\" is missing"},
      {R"({"session":"file","id":1})", "line 1: \"pid\" is missing"},
      {R"({"session":"file","id":65536,"pid":1})", "line 1: \"id\" is larger than 65535"},
      {R"({"session":"file","id":-1,"pid":1})", "line 1: \"id\" is not an unsigned integer"},
      {R"({"session":"file","id":1.5,"pid":1})", "line 1: \"id\" is not an unsigned integer"},
      {R"({"session":"file","id":1,"pid":4294967296})", "line 1: \"pid\" is larger than 4294967295"},
      {R"({"session":"file","id":1,"pid":1,"time_ms":1844674407370956})",
       "line 1: \"time_ms\" is larger than 1844674407370955"},
      {R"({"session":"file","id":1,"pid":1,"name":7})", "line 1: \"name\" is not a string"},
      {R"({"session":"file","id":1,"pid":1,"name":")" + long_name + "\"}",
       "line 1: \"name\" is longer than 32767 bytes"},
      {"{\"session\":\"file\",\"pad\":\"" + std::string(kReplayMaxLineBytes, ' ') + "\"}",
       "line 1: longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    // No process context or clock is needed here, since the lines are refused before either is
    // used.
    ReplayStats st = replay_events(c.line, nullptr, &sink, nullptr);
    EXPECT_EQ(st.rejected, 1u) << c.line.substr(0, 80);
    EXPECT_EQ(st.delivered, 0u);
    ASSERT_EQ(st.errors.size(), 1u);
    EXPECT_EQ(st.errors[0].substr(0, c.error.size()), c.error) << st.errors[0].substr(0, 200);
  }
}

TEST(Replay, CapsBoundTheWork) {
  // Errors are kept up to their cap and counted beyond it.
  std::string bad;
  // Ends in CRLF, and the count of 30 shows that the pair ends one line, not two.
  for (int i = 0; i < 30; ++i) bad += "x\r\n";
  ReplayStats st = replay_events(bad, nullptr, nullptr, nullptr);
  EXPECT_EQ(st.rejected, 30u);
  EXPECT_EQ(st.errors.size(), kReplayMaxErrors);
  EXPECT_EQ(st.errors.back().substr(0, 8), "line 20:");

  // The line cap ends the replay.
  std::string many(kReplayMaxLines, '\n');
  // The newlines before it are empty lines that use up the whole cap, so this valid event sits one
  // line past it and is not reached. Blank lines therefore count towards the cap although they are
  // not events.
  many += R"({"session":"file","id":1,"pid":1})";
  ReplayStats capped = replay_events(many, nullptr, nullptr, nullptr);
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(capped.delivered, 0u);
}

TEST(Replay, ReadsAFile) {
  vl::testing::TempDir dir;
  auto path = dir.write("events.jsonl", R"({"session":"file","id":26,"pid":3,"name":"C:\\d","time_ms":1})");
  RecordingSink sink;
  sink.watch(3);
  auto st = replay_file(path, nullptr, &sink, nullptr);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->delivered, 1u);
  ASSERT_EQ(sink.files().size(), 1u);
  EXPECT_EQ(sink.files()[0].name, "C:\\d");
  // A file that cannot be read is an error result, not an empty replay.
  EXPECT_FALSE(replay_file(dir / "missing.jsonl", nullptr, &sink, nullptr).ok());
}

}  // namespace
}  // namespace vl::response::events
