// What the service manager does when the service process fails.
#pragma once

#include "platform/Win32.h"

namespace kv::transmit {

// Restart the service a minute after it fails, three times, the count starting again after a
// day without failures. FALSE with the last error set.
BOOL ConfigureRecovery(SC_HANDLE service);

}  // namespace kv::transmit
