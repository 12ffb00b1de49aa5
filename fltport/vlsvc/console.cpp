#include "console.h"

#include "options.h"

namespace vlsvc {

ConsoleDeps default_console_deps() {
  ConsoleDeps d;
  d.options = [](std::span<const std::string> args) {
    auto o = parse_scan_options(args);
    return ServeOptions{o->workers, o->verbose};
  };
  d.handlers = allow_handlers();
  return d;
}

int console_protection(std::span<const std::string> args, const ConsoleDeps& deps) {
  ServeOptions options = deps.options ? deps.options(args) : ServeOptions{};
  ConnectDeps connect;
  connect.io = deps.io;
  auto first = connect_filter_port(false, connect);
  if (!first) return 1;
  serve_filter_port(options, deps.handlers, std::move(*first), deps.io);
  return 0;
}

}  // namespace vlsvc
