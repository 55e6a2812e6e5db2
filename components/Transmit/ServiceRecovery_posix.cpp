// POSIX host: the service manager has no recovery actions.
#include "components/Transmit/ServiceRecovery.h"

namespace kv::transmit {

BOOL ConfigureRecovery(SC_HANDLE) { return TRUE; }

}  // namespace kv::transmit
