// Internal to KvPlatform: errno values become Win32 error codes in exactly one place.
#pragma once

#include "platform/Win32.h"

namespace kv::platform {

DWORD Win32ErrorFromErrno(int error);
// Sets the thread's last error from errno and returns it.
DWORD SetLastErrorFromErrno();

}  // namespace kv::platform
