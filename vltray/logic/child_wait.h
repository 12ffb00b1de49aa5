#pragma once
// Waiting for a child program on the UI thread without stopping the UI: each message that
// arrives meanwhile wakes the wait and is handled (the icon's timer, clicks, other programs'
// broadcasts), and the wait goes on until the child ends or its bound passes. The platform
// gives the clock, the wait and the message pump; the loop is here.
#include <cstdint>

namespace vl::tray {

// What one wait of the platform saw.
enum class Wake : std::uint8_t { ChildEnded, Input, TimedOut };

class WaitPort {
 public:
  virtual ~WaitPort() = default;
  // Milliseconds of a steady clock.
  virtual std::uint64_t now_ms() = 0;
  // Waits at most `ms` for the child to end or a message to arrive.
  virtual Wake wait(std::uint32_t ms) = 0;
  // Handles every message waiting now; false when one asked the program to end (the request
  // is kept for the main message loop).
  virtual bool pump() = 0;
};

// How a wait for a child ended.
enum class WaitEnd : std::uint8_t {
  ChildEnded,
  TimedOut,  // still running at the bound; it goes on by itself
  Quit,      // the program is ending
};

// Waits for the child at most `bound_ms`, handling messages meanwhile.
WaitEnd wait_for_child(WaitPort& port, std::uint32_t bound_ms);

}  // namespace vl::tray
