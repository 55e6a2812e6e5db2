// Internal to the platform layer: the descriptor behind a file HANDLE, for DbgHelp.dll, which
// writes a minidump with pwrite from inside a crash.
#pragma once

#include "platform/Win32.h"

extern "C" {

// The descriptor of a live file handle, or -1 with ERROR_INVALID_HANDLE. The descriptor stays
// owned by the handle: it is valid until the handle is closed.
KV_PLATFORM_API int KvPlatformFileDescriptor(HANDLE hFile);

}  // extern "C"
