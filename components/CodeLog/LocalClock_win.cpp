// Windows hosts: GetLocalTime.
#include "components/CodeLog/LocalClock.h"
#include "platform/Win32.h"

namespace kv::codelog {

LocalTime NowLocal() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  // SYSTEMTIME holds the full year and counts months from 1, so unlike tm no field needs an
  // offset.
  return {local.wYear,   local.wMonth,  local.wDay,         local.wHour,
          local.wMinute, local.wSecond, local.wMilliseconds};
}

}  // namespace kv::codelog
