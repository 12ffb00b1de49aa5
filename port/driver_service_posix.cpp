/*
 * Decides whether the driver runs by probing the process its pid file names.
 */
#include <signal.h>
#include <sys/types.h>

#include <cerrno>

#include "common/decimal.h"
#include "common/file_io.h"
#include "common/text.h"
#include "port/driver_service.h"
#include "port/local_link.h"

namespace vl::port {

bool filter_service_running() {
  auto bytes = read_file_bytes(link::driver_pid_path(), 64);
  if (!bytes) return false;
  auto pid = parse_decimal_u64(trim(*bytes));
  if (!pid || *pid == 0 || *pid > 0x7FFFFFFF) return false;
  // Signal 0 only tests existence; EPERM means a process exists but may not be signalled.
  return ::kill(pid_t(*pid), 0) == 0 || errno == EPERM;
}

}  // namespace vl::port
