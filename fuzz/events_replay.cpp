// The JSON-lines replay source over untrusted bytes, delivering into a process table and a
// tracker stand-in that watches every pid.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "response/events/replay.h"

namespace {

class WatchAll final : public vl::response::events::EventSink {
 public:
  // Claims every pid, so no event is dropped for belonging to an unwatched process.
  bool is_watched(std::uint32_t) override { return true; }
  void on_suspect_file_event(std::uint32_t, std::uint16_t, std::optional<std::string> name, std::uint64_t,
                             std::uint64_t) override {
    // A missing name is accepted; a present one may take at most four times kReplayMaxTextBytes.
    if (name && name->size() > 4 * vl::response::events::kReplayMaxTextBytes) __builtin_trap();
  }
  bool on_watched_start(std::uint32_t, std::uint32_t, const std::string&) override { return true; }
  void on_watched_exit(std::uint32_t) override {}
  void set_file_session(std::shared_ptr<vl::response::events::FileSession>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Opened once and reused for all inputs, so a long run does not use up file handles.
  static std::FILE* sink_out = std::fopen("/dev/null", "w");
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto tracker = std::make_shared<WatchAll>();
  // replay_events and tick_ms share this one clock, so the table's times follow the replay. It is
  // declared before ctx because tick_ms refers to it.
  vl::response::events::ReplayClock clock;
  vl::response::events::ProcessContext ctx;
  ctx.table = std::make_shared<vl::response::events::ProcWatch>();
  ctx.tracker = tracker;
  ctx.verbose = true;
  ctx.out = sink_out;
  ctx.tick_ms = [&] { return clock(); };
  auto st = vl::response::events::replay_events(bytes, &ctx, tracker.get(), &clock);
  // However many lines are bad, the stored errors must stay within the cap.
  if (st.errors.size() > vl::response::events::kReplayMaxErrors) __builtin_trap();
  (void)vl::response::events::prune_and_cap(*ctx.table, clock());
  return 0;
}
