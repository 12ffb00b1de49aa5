#pragma once
// The console protection mode: serve the minifilter in the foreground until the scan workers
// end. It connects once, without retrying, and does not reconnect.
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "vlsvc/serve/serve.h"

namespace vl::svc {

// What the console mode serves with, built from one parse of the whole argument list.
struct ConsoleSetup {
  ServeOptions serve;
  ScanHandlers handlers;
  // Run once the first connection is open (settings file, arm watcher); what it returns is kept
  // alive while the mode serves.
  std::function<std::shared_ptr<void>()> start;
};

struct ConsoleDeps {
  // Parses the arguments once and builds the scan server's options and handlers over the
  // result. By default: the protection options' parser (which prints what it loads and ends the
  // process after -h) and the service's verdict with a new trust cache, a period accumulator and
  // the platform's signature check.
  std::function<ConsoleSetup(std::span<const std::string>)> setup;
  ServeIo io;
};
ConsoleDeps default_console_deps();

// 0 when the workers have ended, 1 when the first connection could not be opened.
int console_protection(std::span<const std::string> args, const ConsoleDeps& deps);

}  // namespace vl::svc
