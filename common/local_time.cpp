#include "common/local_time.h"

#include <cstdio>

namespace vl {

std::string format_timestamp(const LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string local_timestamp() { return format_timestamp(local_now()); }

}  // namespace vl
