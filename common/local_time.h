#pragma once
#include <string>

namespace vl {

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  int weekday = 0;  // 0 = Sunday
};

LocalTime local_now();
// "YYYY-MM-DD hh:mm:ss" in local time.
std::string local_timestamp();
std::string format_timestamp(const LocalTime& t);

}  // namespace vl
