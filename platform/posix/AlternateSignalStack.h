// Internal to KvPlatform: the alternate signal stack on which a thread's crash handler runs, so
// that a thread that has overflowed its own stack can still be handled. sigaltstack is per
// thread and cannot be set up from inside a signal handler, so every thread that should survive
// its own stack overflow long enough to be reported must call this itself, first thing.
#pragma once

#include <stdint.h>

#include "platform/Win32.h"

extern "C" {

// Gives the calling thread an alternate signal stack (released when the thread ends) and records
// the bounds of its own stack; later calls on the same thread do nothing. FALSE with
// ERROR_NOT_ENOUGH_MEMORY when the stack cannot be mapped. The layer's own threads call it;
// exported for modules and tests that start threads of their own.
KV_PLATFORM_API BOOL KvPlatformPrepareThreadForCrash(void);

}  // extern "C"

namespace kv::platform {

// Async-signal-safe: whether the address lies in the guard area just below the calling thread's
// recorded stack. False on a thread that never prepared itself.
bool IsNearStackGuard(uintptr_t address);

}  // namespace kv::platform
