// What the service manager does when the service process fails.
#pragma once

#include "platform/Win32.h"

namespace kv::transmit {

// Windows: restart the service after a minute, three times a day. POSIX: the POSIX service
// manager restarts nothing, so there is nothing to configure. FALSE with the last error set.
BOOL ConfigureRecovery(SC_HANDLE service);

}  // namespace kv::transmit
