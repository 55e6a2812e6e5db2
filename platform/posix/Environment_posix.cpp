// POSIX host: reading environment variables.
#include <stdlib.h>

#include "platform/posix/Utf8Text.h"
#include "platform/posix/WideBuffer.h"

// An empty value is found: the result is 0 with the last error ERROR_SUCCESS, which tells it
// from a missing one.
DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  if (!lpName || !*lpName) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const char* value = getenv(kv::platform::Utf8FromWide(lpName).c_str());
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  DWORD result =
      kv::platform::CopyOrRequiredSize(kv::platform::WideFromUtf8(value), lpBuffer, nSize);
  if (result == 0) SetLastError(ERROR_SUCCESS);
  return result;
}
