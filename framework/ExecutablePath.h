// The executable's own path, read one way by the agent, its crash handler and the modules.
#pragma once

#include "platform/Win32.h"

// Writes the executable's full path into path (capacity characters, terminated). False when it
// cannot be had or would not fit; in the second case the last error is ERROR_INSUFFICIENT_BUFFER.
inline bool ReadExecutablePath(wchar_t* path, DWORD capacity) {
  const DWORD length = GetModuleFileNameW(nullptr, path, capacity);
  if (length == 0) return false;
  if (length < capacity) return true;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return false;
}
