// vlcflt-sim: plays the minifilter on the port socket; see sim.h for the script.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/vlcflt-sim/sim.h"

namespace {
vl::fltsim::Sim* g_sim = nullptr;
// stop() only writes one byte to a pipe, which a signal handler may do; the loop in run() sees it
// and ends normally.
extern "C" void on_signal(int) {
  if (g_sim) g_sim->stop();
}
}  // namespace

// Exit codes: 2 for bad arguments, 1 for an unreadable script or a failed start, otherwise what
// run() returns.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args)
    if (a == "-h" || a == "--help") {
      std::fputs(vl::fltsim::sim_usage(), stdout);
      return 0;
    }
  auto cl = vl::fltsim::parse_sim_args(args);
  if (!cl) {
    std::fprintf(stderr, "vlcflt-sim: %s\n%s", cl.error().c_str(), vl::fltsim::sim_usage());
    return 2;
  }
  // Flushed after each line, so that a program reading through a pipe sees an event as soon as it
  // happens.
  vl::fltsim::Sim sim(cl->config, [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  for (const auto& l : cl->lines) sim.add_script_line(l);
  if (cl->script == "-") {
    sim.read_script(std::cin);
  } else if (!cl->script.empty()) {
    std::ifstream in(cl->script);
    if (!in) {
      std::fprintf(stderr, "vlcflt-sim: cannot read script %s\n", cl->script.c_str());
      return 1;
    }
    sim.read_script(in);
  }
  auto started = sim.start();
  if (!started) {
    std::fprintf(stderr, "vlcflt-sim: %s\n", started.error().c_str());
    return 1;
  }
  // Set before the handlers are installed, so the first signal already finds the object.
  g_sim = &sim;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  int code = sim.run();
  // The handlers stay installed, so the pointer is cleared before sim is destroyed.
  g_sim = nullptr;
  return code;
}
