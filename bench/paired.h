#pragma once
// A figure and its reference timed side by side in one run: every iteration times the
// reference and ours back to back (in alternating order), so load from other work on the
// machine falls on both alike. Ours is the benchmark's own (manual) time; the counters give
// the median of each and their ratio (reference time / our time: above 1 means ours is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace vl::bench {

template <class Ref, class Ours>
void paired(benchmark::State& state, Ref&& reference, Ours&& ours, double bytes_per_run = 0) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ref_s, ours_s;
  auto time = [](auto& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  bool ref_first = true;
  for (auto _ : state) {
    double r, o;
    if (ref_first) {
      r = time(reference);
      o = time(ours);
    } else {
      o = time(ours);
      r = time(reference);
    }
    ref_first = !ref_first;
    ref_s.push_back(r);
    ours_s.push_back(o);
    state.SetIterationTime(o);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double r = median(ref_s), o = median(ours_s);
  state.counters["ref_us"] = r * 1e6;
  state.counters["ours_us"] = o * 1e6;
  state.counters["speed_vs_ref"] = o > 0 ? r / o : 0;
  if (bytes_per_run > 0 && r > 0 && o > 0) {
    state.counters["ref_MBps"] = bytes_per_run / r / 1e6;
    state.counters["ours_MBps"] = bytes_per_run / o / 1e6;
  }
}

}  // namespace vl::bench
