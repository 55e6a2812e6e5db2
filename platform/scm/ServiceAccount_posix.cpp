// POSIX host: the one account of the manager.
#include "platform/scm/ServiceAccount.h"

#include "platform/scm/ServiceName.h"

namespace kv::scm {

DWORD CheckServiceAccount(const wchar_t* account) {
  if (account == nullptr || SameServiceName(account, L"LocalSystem") ||
      SameServiceName(account, L".\\LocalSystem")) {
    return 0;
  }
  return ERROR_INVALID_SERVICE_ACCOUNT;
}

}  // namespace kv::scm
