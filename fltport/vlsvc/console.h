#pragma once
// The console protection mode: serve the minifilter in the foreground until the scan workers
// end. It connects once, without retrying, and does not reconnect.
#include <functional>
#include <span>
#include <string>

#include "serve.h"

namespace vlsvc {

struct ConsoleDeps {
  // The options from the whole argument list (the protection options' parser by default, which
  // prints what it loads and ends the process after -h).
  std::function<ServeOptions(std::span<const std::string>)> options;
  // The verdict and journal; until the service's verdict is built in, every request is allowed.
  ScanHandlers handlers;
  ServeIo io;
};
ConsoleDeps default_console_deps();

// 0 when the workers have ended, 1 when the first connection could not be opened.
int console_protection(std::span<const std::string> args, const ConsoleDeps& deps);

}  // namespace vlsvc
