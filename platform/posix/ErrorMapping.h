// The layer's errno values become Win32 error codes in exactly one place, DbgHelp.dll's too.
#pragma once

#include "platform/Win32.h"

namespace kv::platform {

// Async-signal-safe: a crash's dump writer maps its write errors here.
KV_PLATFORM_API DWORD Win32ErrorFromErrno(int error);
// Sets the thread's last error from errno and returns it.
DWORD SetLastErrorFromErrno();

}  // namespace kv::platform
