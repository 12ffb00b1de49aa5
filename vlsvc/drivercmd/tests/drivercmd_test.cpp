// The driver diagnostic commands against the stand-in minifilter.
#include <gtest/gtest.h>

#include <thread>

#include "vlsvc/drivercmd/drivercmd.h"
#include "vlsvc/serve/serve.h"
#include "port/tests/sim_fixture.h"

using namespace vl::svc;
using vl::port::testing::Capture;
using vl::port::testing::SimRun;
using vl::port::testing::TempData;

namespace {

// The code starts at -1, which no command returns, so a value left unset cannot pass for a real
// exit code.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Gives the command two separate captures in place of the console streams and reads them only
// after it has returned.
template <class F>
Outcome run(F&& f) {
  Capture out, err;
  Outcome r;
  r.code = f(out.file(), err.file());
  r.out = out.text();
  r.err = err.text();
  return r;
}

Outcome port_cycle(std::vector<std::string> args) {
  return run([&](std::FILE* o, std::FILE* e) { return cmd_port_cycle(args, o, e); });
}

vl::fltsim::SimConfig slots(std::size_t n) {
  vl::fltsim::SimConfig c;
  c.slots = n;
  c.quiet = true;
  return c;
}

}  // namespace

// Forty connections pass through eight slots only if each close frees its slot, otherwise the
// ninth would fail. No arguments also means the default count of 40.
TEST(PortCycle, DropsEachConnection) {
  TempData data;
  SimRun sim(slots(8));
  Outcome r = port_cycle({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "opening 40 control connections in ONE process, dropping each (expect all to pass)\n"
            "  10/40 ok\n  20/40 ok\n  30/40 ok\n  40/40 ok\n"
            "PASS: 40 connect/drop cycles, no slot exhaustion\n");
  EXPECT_EQ(r.err, "");
}

// With eight slots the ninth connect is the first to fail, whatever larger count was asked for.
// The exit code is 0 because the limit is what `hold` looks for.
TEST(PortCycle, HoldHitsTheSlotLimit) {
  TempData data;
  SimRun sim(slots(8));
  struct Case {
    std::vector<std::string> args;
    std::uint64_t n;
  };
  // The cases cover a count before `hold`, no count at all, which leaves 40, and a plus sign with
  // an unknown word between, which still gives 12.
  for (const Case& c : {Case{{"25", "hold"}, 25}, Case{{"hold"}, 40}, Case{{"+12", "x", "hold"}, 12}}) {
    Outcome r = port_cycle(c.args);
    EXPECT_EQ(r.code, 0);
    std::string n = std::to_string(c.n);
    EXPECT_EQ(r.out, "opening " + n + " control connections in ONE process, HOLDING them (expect failure ~9)\n"
                     "stopped at connection 9/" + n + ": FilterConnectCommunicationPort failed: 0x800704d6\n"
                     "EXPECTED: the driver's slot limit is real and enforced\n");
    EXPECT_EQ(r.err, "");
  }
  // Every held connection was released: a full cycle passes afterwards.
  EXPECT_EQ(port_cycle({"8"}).code, 0);
}

// Covers counts that never reach the limit and first arguments that are not a count.
TEST(PortCycle, CountsAndUnexpectedOutcomes) {
  TempData data;
  SimRun sim(slots(8));
  Outcome zero = port_cycle({"0"});
  EXPECT_EQ(zero.code, 0);
  EXPECT_EQ(zero.out, "opening 0 control connections in ONE process, dropping each (expect all to pass)\n"
                      "PASS: 0 connect/drop cycles, no slot exhaustion\n");
  // With no connection to open, the limit cannot be hit, so `hold` reports the unexpected outcome
  // and returns 1.
  Outcome zero_hold = port_cycle({"0", "hold"});
  EXPECT_EQ(zero_hold.code, 1);
  EXPECT_EQ(zero_hold.out, "opening 0 control connections in ONE process, HOLDING them (expect failure ~9)\n"
                           "UNEXPECTED: held 0 connections without hitting the limit\n");
  // Five connections fit into eight slots, so again nothing fails and the code is 1.
  Outcome five_hold = port_cycle({"5", "hold"});
  EXPECT_EQ(five_hold.code, 1);
  EXPECT_TRUE(five_hold.out.ends_with("UNEXPECTED: held 5 connections without hitting the limit\n"));
  // Text that is not an unsigned decimal falls back to 40. The last value is one above the largest
  // 64-bit number, so it is rejected instead of wrapping to 0.
  for (const char* bad : {"abc", "-3", "+", "", "18446744073709551616"}) {
    Outcome r = port_cycle({bad});
    EXPECT_TRUE(r.out.starts_with("opening 40 control")) << bad;
  }
  // Progress is printed at multiples of ten only, so 11 cycles give a single progress line.
  EXPECT_TRUE(port_cycle({"11"}).out.ends_with("  10/11 ok\nPASS: 11 connect/drop cycles, no slot exhaustion\n"));
}

// The simulator refuses the very first connection. Without `hold` a connect failure of whatever
// cause ends the cycle with code 1, the position on `out` and the leak message on `err`.
TEST(PortCycle, RefusedConnectionIsALeak) {
  TempData data;
  vl::fltsim::SimConfig c = slots(8);
  c.refuse_all = true;
  SimRun sim(c);
  Outcome r = port_cycle({"3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "opening 3 control connections in ONE process, dropping each (expect all to pass)\n"
                   "stopped at connection 1/3: FilterConnectCommunicationPort failed: 0x80070005\n");
  EXPECT_EQ(r.err, "LEAK: a drop did not release the slot\n");
}

// Runs a fixed script of file accesses, checks the counters it leaves, then changes the suspect
// set and the cache and checks each change through the commands.
TEST(DriverCommands, StatisticsSuspectsAndPurge) {
  TempData data;
  auto a = data.dir() / "a", b = data.dir() / "b", c = data.dir() / "c";
  for (auto& p : {a, b, c}) vl::port::testing::write_file(p, "x");
  vl::fltsim::SimConfig cfg;
  // The simulator has to go on answering after its script ends, because the commands below run
  // only after the final mark.
  cfg.stay = true;
  // The first open of a misses and the second hits; b and c miss once each, which makes 1 hit and
  // 3 misses. The writes to a and b drop their entries, so only c stays cached. Process 9 is
  // already a suspect when it writes b, so that write alone counts as a suspect write. The idle
  // waits let a verdict arrive before the next step depends on it.
  SimRun sim(cfg, {"wait-connections 1", "open 1 " + a.string(), "wait-idle", "open 1 " + a.string(),
                   "open 1 " + b.string(), "wait-idle", "write 5 " + a.string(),
                   "add-suspect 9", "write 9 " + b.string(), "open 1 " + c.string(), "wait-idle",
                   "mark done"});
  // A scan server answers the requests meanwhile.
  std::thread server([] {
    Capture out, err;
    ServeIo io{out.file(), err.file()};
    auto first = vl::port::connect_scan_port();
    if (first) serve_filter_port({1, false}, allow_handlers(), std::move(*first), io);
  });
  // The counters are final only once the script has reached its mark, so nothing is queried
  // earlier.
  ASSERT_TRUE(sim.wait_event("mark"));

  Outcome stats = run([](std::FILE* o, std::FILE* e) { return cmd_cache_stats(o, e); });
  EXPECT_EQ(stats.code, 0);
  // Four opens and two writes make six cleanups, two of them with the modified flag.
  EXPECT_EQ(stats.out, "entries 1\nhits 1\nmisses 3\nhit rate 25.0%\ninvalidated by writes 2\n"
                       "cleanups seen 6\ncleanups with FO_FILE_MODIFIED 2\nsuspects 1\n"
                       "suspect writes (would-journal) 1\n");
  EXPECT_EQ(stats.err, "");

  Outcome add = run([](std::FILE* o, std::FILE* e) { return cmd_add_suspect(4242, o, e); });
  EXPECT_EQ(add.code, 0);
  EXPECT_EQ(add.out, "added suspect pid 4242\n");
  // The set held 9 from the script and 4242 from the command above, so removing 9 leaves one
  // suspect.
  Outcome rem = run([](std::FILE* o, std::FILE* e) { return cmd_remove_suspect(9, o, e); });
  EXPECT_EQ(rem.code, 0);
  EXPECT_EQ(rem.out, "removed suspect pid 9\n");
  EXPECT_NE(run([](std::FILE* o, std::FILE* e) { return cmd_cache_stats(o, e); }).out.find("\nsuspects 1\n"),
            std::string::npos);
  Outcome clear = run([](std::FILE* o, std::FILE* e) { return cmd_clear_suspects(o, e); });
  EXPECT_EQ(clear.code, 0);
  EXPECT_EQ(clear.out, "cleared the driver suspect set\n");
  EXPECT_NE(run([](std::FILE* o, std::FILE* e) { return cmd_cache_stats(o, e); }).out.find("\nsuspects 0\n"),
            std::string::npos);

  // Removes the single entry left for c; a second purge then finds nothing and still succeeds.
  Outcome purge = run([](std::FILE* o, std::FILE* e) { return cmd_purge_cache(o, e); });
  EXPECT_EQ(purge.code, 0);
  EXPECT_EQ(purge.out, "purged 1 verdict-cache entries\n");
  EXPECT_EQ(run([](std::FILE* o, std::FILE* e) { return cmd_purge_cache(o, e); }).out,
            "purged 0 verdict-cache entries\n");

  // The simulator is stopped before the join, since the server thread may still be serving its
  // port.
  sim.stop();
  server.join();
}

// With no hits and no misses the rate must print as 0.0% and not as the result of dividing by
// zero.
TEST(DriverCommands, FreshDriverHitRateIsZero) {
  TempData data;
  SimRun sim(slots(4));
  Outcome stats = run([](std::FILE* o, std::FILE* e) { return cmd_cache_stats(o, e); });
  EXPECT_EQ(stats.out, "entries 0\nhits 0\nmisses 0\nhit rate 0.0%\ninvalidated by writes 0\n"
                       "cleanups seen 0\ncleanups with FO_FILE_MODIFIED 0\nsuspects 0\n"
                       "suspect writes (would-journal) 0\n");
}

// No simulator runs here, so every connect fails. Each command must then return 1, leave `out`
// empty and put its own message before the same port error.
TEST(DriverCommands, FailuresWithoutTheDriver) {
  TempData data;
  const std::string no_port = "FilterConnectCommunicationPort failed: 0x80070002";
  struct Case {
    std::function<int(std::FILE*, std::FILE*)> f;
    std::string err;
  };
  const Case cases[] = {
      {[](std::FILE* o, std::FILE* e) { return cmd_cache_stats(o, e); },
       "cannot query the driver: " + no_port + "\nis vlcflt loaded? (fltmc filters)\n"},
      {[](std::FILE* o, std::FILE* e) { return cmd_purge_cache(o, e); },
       "cannot purge the driver cache: " + no_port +
           "\nis vlcflt loaded, and is it the v2 driver? (fltmc filters)\n"},
      {[](std::FILE* o, std::FILE* e) { return cmd_add_suspect(1, o, e); },
       "cannot update the suspect set: " + no_port + "\n"},
      {[](std::FILE* o, std::FILE* e) { return cmd_remove_suspect(1, o, e); },
       "cannot update the suspect set: " + no_port + "\n"},
      {[](std::FILE* o, std::FILE* e) { return cmd_clear_suspects(o, e); },
       "cannot clear the suspect set: " + no_port + "\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.f);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The port cycle differs: it names the failed connection on `out`, after its opening line.
  Outcome cycle = port_cycle({"2"});
  EXPECT_EQ(cycle.code, 1);
  EXPECT_EQ(cycle.out, "opening 2 control connections in ONE process, dropping each (expect all to pass)\n"
                       "stopped at connection 1/2: " + no_port + "\n");
}

// Here the connect succeeds and the query itself fails, so the error names the reply call and not
// the connect call.
TEST(DriverCommands, OldProtocolDriver) {
  TempData data;
  vl::fltsim::SimConfig c = slots(4);
  c.fail_query_stats = true;
  SimRun sim(c);
  Outcome r = run([](std::FILE* o, std::FILE* e) { return cmd_cache_stats(o, e); });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cannot query the driver: FilterReplyMessage failed: 0x80070057\n"
                   "is vlcflt loaded? (fltmc filters)\n");
}
