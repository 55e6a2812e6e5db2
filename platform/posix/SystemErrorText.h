// The system's text for a Win32 error, as Windows words it, for the errors the layer reports.
#pragma once

#include "platform/Win32.h"

namespace kv::platform {

// Null when the error is not one the layer knows.
KV_PLATFORM_API const char* SystemErrorText(DWORD error);

}  // namespace kv::platform
