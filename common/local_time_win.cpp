#include <windows.h>

#include "common/local_time.h"

namespace vl {

LocalTime local_now() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds,
          st.wDayOfWeek};
}

}  // namespace vl
