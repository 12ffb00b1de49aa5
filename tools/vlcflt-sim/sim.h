#pragma once
// vlcflt-sim: the minifilter's side of the port, for development and tests on Linux.
//
// It listens on the local port socket, accepts scan and control connections up to a slot
// limit, sends one scan request at a time per scan connection and waits for the reply up to a
// time-out (after which it lets the operation through and answers a later reply with
// 0x801F0020), keeps a verdict cache keyed by volume and file id, a suspect set, answers the
// five commands, and announces a suspect's write with a kind-1 notification that is answered
// before the file changes. A script drives it; every answered request is one JSON line.
// While it runs it leaves its process id in "vlcflt.pid" beside the socket: the driver's service
// counts as running (also while unloaded) until the stand-in ends.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "port/wire.h"

namespace vl::fltsim {

struct SimConfig {
  std::filesystem::path socket_path;      // empty: the port's fixed socket name
  std::size_t slots = 16;                 // connections (scan and control) held at once
  bool refuse_all = false;                // refuse every connection
  std::uint32_t request_version = vl::port::PROTOCOL_VERSION;
  std::optional<std::uint16_t> path_units;  // declare this many path units in every request
  bool long_paths = false;                // declare the whole length of long paths (past 512)
  bool unpaired_surrogate = false;        // end every path with an unpaired high surrogate
  bool fail_query_stats = false;          // a driver of another protocol: QueryStats fails
  std::uint64_t drop_after = 0;           // drop every connection after this many answers
  std::uint32_t reply_timeout_ms = 5000;  // then the operation goes through; 0: every reply late
  bool cache = true;                      // the verdict cache
  bool quiet = false;                     // no per-request lines (the summary still comes)
  bool stay = false;                      // keep serving when the script has ended
  std::uint32_t connect_timeout_ms = 30000;  // how long waits for connections last
  // Live mode: real opens by suspects in these folders (and below) become kind-1 requests and
  // wait for their own answer, without a time-out; programs started there wait for a kind-0
  // verdict up to the reply time-out (fanotify permission events; needs CAP_SYS_ADMIN).
  std::vector<std::filesystem::path> watch;
};

// One line of the script (also the stand-in's standard input or script file):
//   open <pid> <path>              a process opens a file
//   write <pid> <path>             a process writes a file (appends one line to it)
//   open-utf16 <pid> <hex units>   a request with exactly these path units (e.g. d800 0061)
//   open-version <v> <pid> <path>  a request carrying protocol version v
//   add-suspect <pid> | remove-suspect <pid> | clear-suspects
//   wait-connections <n>           until n scan connections are up
//   wait-idle                      until every request was answered or let through
//   wait-commands <n>              until n commands have been answered in all
//   sleep <ms>
//   replay <folder> [repeat] [pid] every regular file below the folder, opened in turn
//   drop                           close every connection
//   unload | reload                stop listening (closing everything; the suspect set and the
//                                  verdict cache are emptied) | listen again
//   mark <text>                    print {"event":"mark","text":...} (a point tests wait for)
//   exit
// Blank lines and lines starting with '#' are skipped.
class Sim {
 public:
  using Emit = std::function<void(const std::string& json_line)>;
  Sim(SimConfig config, Emit emit);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  void add_script_line(std::string line);
  void read_script(std::istream& in);

  // Binds the socket and starts listening.
  vl::Result<bool> start();
  // Runs until the script ends (unless `stay`), `exit`, or stop(). 0, or 3 after a wait that
  // timed out.
  int run();
  // Asks run() to end; safe from any thread and from a signal handler.
  void stop();

  vl::port::KernelCacheStats stats() const;

 private:
  struct Impl;
  Impl* impl_;
};

// The stand-in's command line ("--slots N", "--script FILE", ...); empty on success, else an
// error text. `script` is "-" for standard input, empty when none was named.
struct SimCommandLine {
  SimConfig config;
  std::string script;
  std::vector<std::string> lines;  // script lines from --replay and --exec
};
vl::Result<SimCommandLine> parse_sim_args(const std::vector<std::string>& args);
const char* sim_usage();

}  // namespace vl::fltsim
