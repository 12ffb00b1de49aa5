// Round trips over the port: vlcflt-sim replays requests as fast as the scan server answers
// them with the allow verdict, with 1, 2, 4 and 8 workers. Reports requests per second and the
// driver-side round-trip latency (request sent to reply received) at p50 and p99.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "vlsvc/serve/serve.h"
#include "tools/vlcflt-sim/sim.h"

namespace {

constexpr int kRequests = 200000;

void BM_PortRoundTrip(benchmark::State& state) {
  char tmpl[] = "/tmp/vlb-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  ::setenv("ProgramData", dir.c_str(), 1);
  std::filesystem::create_directories(dir / "sample");
  std::ofstream(dir / "sample" / "file.bin") << "MZ";
  std::FILE* devnull = std::fopen("/dev/null", "w");
  std::uint64_t workers = std::uint64_t(state.range(0));
  nlohmann::json summary;
  for (auto _ : state) {
    vl::fltsim::SimConfig cfg;
    cfg.cache = false;
    cfg.quiet = true;
    vl::fltsim::Sim sim(cfg, [&](const std::string& line) {
      auto j = nlohmann::json::parse(line);
      if (j.value("event", "") == "summary") summary = j;
    });
    sim.add_script_line("wait-connections " + std::to_string(workers));
    sim.add_script_line("replay " + (dir / "sample").string() + " " + std::to_string(kRequests));
    sim.add_script_line("wait-idle");
    if (!sim.start()) {
      state.SkipWithError("cannot listen");
      break;
    }
    std::thread driver([&] { sim.run(); });
    vl::svc::ServeIo io{devnull, devnull};
    auto first = vl::port::connect_scan_port();
    if (first)
      vl::svc::serve_filter_port({workers, false}, vl::svc::allow_handlers(), std::move(*first), io);
    driver.join();
  }
  state.counters["requests_per_s"] = summary.value("rps", 0.0);
  state.counters["p50_us"] = summary.value("p50_us", 0.0);
  state.counters["p99_us"] = summary.value("p99_us", 0.0);
  state.counters["answered"] = double(summary.value("answered", 0));
  std::fclose(devnull);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_PortRoundTrip)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
