/*
 * Splits one bounded wait into rounds, so time spent handling messages counts against the bound
 * instead of restarting it.
 */
#include "vltray/logic/child_wait.h"

namespace vl::tray {

WaitEnd wait_for_child(WaitPort& port, std::uint32_t bound_ms) {
  const std::uint64_t start = port.now_ms();
  for (;;) {
    const std::uint64_t spent = port.now_ms() - start;
    if (spent >= bound_ms) return WaitEnd::TimedOut;
    // Here spent is below bound_ms, so the difference cannot wrap.
    switch (port.wait(std::uint32_t(bound_ms - spent))) {
      case Wake::ChildEnded: return WaitEnd::ChildEnded;
      case Wake::Input:
        if (!port.pump()) return WaitEnd::Quit;
        break;
      case Wake::TimedOut: break;  // the bound is checked again
    }
  }
}

}  // namespace vl::tray
