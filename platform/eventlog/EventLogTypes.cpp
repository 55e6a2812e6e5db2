// Decimal numbers as the event log's own strings, narrow and wide.
#include "platform/eventlog/EventLogTypes.h"

namespace kv::eventlog {

PlatformString Decimal(std::uint64_t value) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  PlatformString text;
  while (n > 0) text.push_back(digits[--n]);
  return text;
}

PlatformWString WideDecimal(std::uint64_t value) {
  const PlatformString text = Decimal(value);
  return PlatformWString(text.begin(), text.end());
}

}  // namespace kv::eventlog
