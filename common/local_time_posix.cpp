#include <sys/time.h>
#include <ctime>

#include "common/local_time.h"

namespace vl {

LocalTime local_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          int(tv.tv_usec / 1000), tm.tm_wday};
}

}  // namespace vl
