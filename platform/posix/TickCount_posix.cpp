// POSIX host: the milliseconds since the system started, from the monotonic clock.
#include <time.h>

#include "platform/Win32.h"

ULONGLONG GetTickCount64(void) {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<ULONGLONG>(now.tv_sec) * 1000u +
         static_cast<ULONGLONG>(now.tv_nsec) / 1000000u;
}
