// The BOOL end of a layer call that works out a Win32 error code: the code becomes the last error.
#pragma once

#include <new>

#include "platform/Win32.h"

namespace kv::platform {

// TRUE for 0; otherwise FALSE, with the last error set to the code.
inline BOOL BoolResult(DWORD error) {
  if (error == 0) return TRUE;
  SetLastError(error);
  return FALSE;
}

// What work() returns, or ERROR_NOT_ENOUGH_MEMORY when it runs out of memory.
template <class Work>
DWORD ErrorOf(Work work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace kv::platform
