// POSIX host: _snwprintf_s and _vsnwprintf_s with the Windows runtime's buffer contract, on the
// one formatter of this layer.
#include <errno.h>

#include "platform/Win32.h"
#include "platform/posix/WideFormat.h"

extern "C" {

// At most min(count, sizeOfBuffer - 1) characters and a terminator. Output cut at count, or at
// the buffer with count == _TRUNCATE, returns -1 with the cut text terminated in place.
KV_PLATFORM_API int _vsnwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count,
                                  const wchar_t* format, va_list args) {
  if (buffer == nullptr && sizeOfBuffer == 0 && count == 0) return 0;
  if (buffer == nullptr || sizeOfBuffer == 0 || format == nullptr) {
    if (buffer != nullptr && sizeOfBuffer != 0) buffer[0] = 0;
    errno = EINVAL;
    return -1;
  }
  bool truncated = false;
  if (count != _TRUNCATE && count < sizeOfBuffer) {
    const size_t written = kv::platform::FormatWide(buffer, count + 1, format, args, &truncated);
    return truncated ? -1 : static_cast<int>(written);
  }
  const size_t written = kv::platform::FormatWide(buffer, sizeOfBuffer, format, args, &truncated);
  if (!truncated) return static_cast<int>(written);
  if (count == _TRUNCATE) return -1;
  // Windows calls the invalid-parameter handler here; we go on as it does when that returns.
  buffer[0] = 0;
  errno = ERANGE;
  return -1;
}

KV_PLATFORM_API int _snwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count,
                                 const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = _vsnwprintf_s(buffer, sizeOfBuffer, count, format, args);
  va_end(args);
  return result;
}

}  // extern "C"
