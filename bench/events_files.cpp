// The Linux file source (fanotify) under a process that writes small files as fast as it can:
// how many events per second reach the tracker, and what each write costs the writer with the
// provider off, on for other processes only, and on with the writer watched. Needs the
// privilege fanotify asks for (root); otherwise the benchmarks report the error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "common/testing/test_temp_dir.h"
#include "response/events/tests/actor.h"
#include "response/events/tests/recording_sink.h"
#include "response/events/watchers.h"

namespace {

using namespace vl::response::events;

constexpr long kFiles = 2000;

// Counts the events of watched processes; a fence file's create is remembered by name.
class CountingSink final : public EventSink {
 public:
  std::atomic<std::uint32_t> watched{0}, fence_pid{0};
  std::atomic<std::uint64_t> events{0};
  std::mutex m;
  std::condition_variable cv;
  std::string fence_seen;

  bool is_watched(std::uint32_t pid) override { return pid == watched || pid == fence_pid; }
  void on_suspect_file_event(std::uint32_t pid, std::uint16_t id, std::optional<std::string> name, std::uint64_t,
                             std::uint64_t) override {
    if (pid == fence_pid) {
      if (id == kFileCreateNewFile && name) {
        std::lock_guard lock(m);
        fence_seen = *name;
        cv.notify_all();
      }
      return;
    }
    events.fetch_add(1, std::memory_order_relaxed);
  }
  bool on_watched_start(std::uint32_t, std::uint32_t, const std::string&) override { return false; }
  void on_watched_exit(std::uint32_t) override {}
  void set_file_session(std::shared_ptr<FileSession> s) override { session = std::move(s); }
  std::shared_ptr<FileSession> session;

  bool wait_fence(const std::string& name) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return fence_seen == name; });
  }
};

struct Setup {
  vl::testing::TempDir dir{"vl-bench-events"};
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::shared_ptr<FileWatcher> watcher;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  std::string error;
  Setup() {
    WatcherDeps d;
    d.out = quiet;
    d.session_options.file_roots = {dir.path()};
    watcher = start_file_watcher("Vellacort-FileBench", sink, d);
    if (!watcher) error = "fanotify is not available to this process";
  }
  ~Setup() {
    if (watcher) watcher->stop();
    std::fclose(quiet);
  }
};

long burst_ns(vl::response::events::testing::Actor& a, const std::string& folder) {
  std::string r = a.run("burst " + folder + " " + std::to_string(kFiles));
  return r.rfind("ok ", 0) == 0 ? std::stol(r.substr(3)) : -1;
}

// Events per second from the writer's first write until the last of its events has reached the
// tracker (a fence file written afterwards by a second process has arrived).
void BM_FileSourceDelivery(benchmark::State& state) {
  Setup s;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  vl::response::events::testing::Actor writer(VL_EVENTS_ACTOR), fencer(VL_EVENTS_ACTOR);
  s.sink->watched = writer.pid();
  s.sink->fence_pid = fencer.pid();
  s.sink->session->enable_file_provider(true);
  std::uint64_t total = 0;
  int round = 0;
  for (auto _ : state) {
    std::uint64_t before = s.sink->events.load();
    auto t0 = std::chrono::steady_clock::now();
    if (burst_ns(writer, s.dir.path().string()) < 0) return state.SkipWithError("the writer failed");
    std::string fence = (s.dir.path() / ("fence" + std::to_string(round++))).string();
    fencer.run("write " + fence);
    if (!s.sink->wait_fence(fence)) return state.SkipWithError("the fence never arrived");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    total += s.sink->events.load() - before;
  }
  state.counters["events"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  state.counters["events_per_file"] = double(total) / double(kFiles * state.iterations());
}
BENCHMARK(BM_FileSourceDelivery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The writer's own time per small file (create, write 16 bytes, close): 0 provider off, 1 on
// but the writer not watched, 2 on and the writer watched.
void BM_WriteCost(benchmark::State& state) {
  Setup s;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  vl::response::events::testing::Actor writer(VL_EVENTS_ACTOR);
  if (state.range(0) >= 1) s.sink->session->enable_file_provider(true);
  if (state.range(0) == 2) s.sink->watched = writer.pid();
  double total_ns = 0;
  for (auto _ : state) {
    long ns = burst_ns(writer, s.dir.path().string());
    if (ns < 0) return state.SkipWithError("the writer failed");
    state.SetIterationTime(double(ns) / 1e9);
    total_ns += double(ns);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.counters["ns_per_write"] = total_ns / double(state.iterations() * kFiles);
}
BENCHMARK(BM_WriteCost)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
