// Internal to KvPlatform: the accounts a service may run as.
#pragma once

#include "platform/posix/Win32Api.h"

namespace kv::scm {

// 0 for no account (the service keeps or takes LocalSystem) or LocalSystem as Windows names it;
// ERROR_INVALID_SERVICE_ACCOUNT for any other, as Windows answers an account it cannot find:
// every service runs as the manager's one user, which stands for LocalSystem. LocalSystem has no
// password, and Windows ignores one given with it.
DWORD CheckServiceAccount(const wchar_t* account);

}  // namespace kv::scm
