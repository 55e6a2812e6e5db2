// The wall clock in the host's local time zone, to the millisecond, for the line prefix.
#pragma once

namespace kv::codelog {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};

LocalTime NowLocal();

}  // namespace kv::codelog
