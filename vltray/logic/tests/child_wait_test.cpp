// The wait for a child program on the UI thread, on a clock of the test's own.
#include "vltray/logic/child_wait.h"

#include <gtest/gtest.h>

#include "vltray/logic/tests/fake_host.h"

using namespace vl::tray;
using vl::tray::testing::FakeChild;

TEST(ChildWait, EndsAtTheChildsEndItsBoundOrAQuitAndHandlesEveryMessageMeanwhile) {
  struct Case {
    const char* name;
    std::uint32_t bound_ms;
    std::optional<std::uint64_t> ends_at;
    std::deque<FakeChild::Message> queue;
    WaitEnd end;
    std::uint64_t elapsed_ms;
    int handled;
  } cases[] = {
      {"a child that never ends: the bound", 300000, std::nullopt, {{1000}, {120000}, {299999}}, WaitEnd::TimedOut,
       300000, 3},
      {"a child that ends", 300000, 5000, {{1000}, {7000}}, WaitEnd::ChildEnded, 5000, 1},
      {"a quit message ends the wait at once", 300000, std::nullopt, {{1000}, {2000, true}, {3000}}, WaitEnd::Quit,
       2000, 1},
      {"a message waiting before the wait", 10, std::nullopt, {{0}}, WaitEnd::TimedOut, 10, 1},
      {"no time at all", 0, std::nullopt, {{0}}, WaitEnd::TimedOut, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChild child;
    // Starting far above every bound exposes a wait that mistakes the clock's value for elapsed
    // time.
    child.now = 1'000'000'000;  // any start
    // Case times are offsets, while FakeChild compares absolute times, so the child's end and the
    // messages are shifted alike.
    if (c.ends_at) child.ends_at = child.now + *c.ends_at;
    for (auto m : c.queue) child.queue.push_back({child.now + m.at, m.quit});
    const std::uint64_t start = child.now;
    EXPECT_EQ(wait_for_child(child, c.bound_ms), c.end);
    // The bound covers the whole wait: in the first case, a full bound granted anew after the
    // message at 299999 would end at 599999, not 300000.
    EXPECT_EQ(child.now - start, c.elapsed_ms);
    // A quit message is not counted, and those queued behind it stay unhandled.
    EXPECT_EQ(child.handled, c.handled);
    EXPECT_LE(child.longest_wait, c.bound_ms);
  }
}
