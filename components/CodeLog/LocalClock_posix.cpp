// POSIX hosts: clock_gettime and the C library's time zone rules.
#include <time.h>

#include "components/CodeLog/LocalClock.h"

namespace kv::codelog {

namespace {

// The broken-down time of the last second a thread asked for. Converting a second to local time
// is a good part of a line's cost, and a zone's offset changes only at a whole second.
struct SecondSeen {
  time_t second = -1;
  tm local{};
};
thread_local SecondSeen t_seen;

}  // namespace

LocalTime NowLocal() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  SecondSeen& seen = t_seen;
  if (now.tv_sec != seen.second) {
    localtime_r(&now.tv_sec, &seen.local);
    seen.second = now.tv_sec;
  }
  const tm& local = seen.local;
  return {local.tm_year + 1900,
          local.tm_mon + 1,
          local.tm_mday,
          local.tm_hour,
          local.tm_min,
          local.tm_sec,
          static_cast<int>(now.tv_nsec / 1000000)};
}

}  // namespace kv::codelog
