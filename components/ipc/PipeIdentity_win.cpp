// Windows: who holds the server end of a connected pipe, from that process's token.
#include "components/ipc/PipeWin.h"

#include <sddl.h>  // after windows.h, which PipeWin.h brings in

#include <vector>

#include "components/ipc/Endpoint.h"

namespace kv::ipc {
namespace {

// The service whose process holds the Transmit and Dispatch endpoints.
constexpr wchar_t kServiceName[] = L"KvAgent";

// The process the service manager runs as the service; 0 when it runs none or cannot be asked.
DWORD ServiceProcessId() {
  OwnedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return 0;
  OwnedServiceHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
  if (!service) return 0;
  SERVICE_STATUS_PROCESS status = {};
  DWORD size = 0;
  bool known = QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                    reinterpret_cast<BYTE*>(&status), sizeof(status), &size);
  return known ? status.dwProcessId : 0;
}

bool TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what, std::vector<unsigned char>* out) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  if (size == 0) return false;
  out->resize(size);
  return GetTokenInformation(token, what, out->data(), size, &size) != 0;
}

bool HasEnabledGroup(HANDLE token, WELL_KNOWN_SID_TYPE group) {
  unsigned char sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof(sid);
  std::vector<unsigned char> groups;
  if (!CreateWellKnownSid(group, nullptr, sid, &sidSize) ||
      !TokenInformation(token, TokenGroups, &groups)) {
    return false;
  }
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    if ((list->Groups[i].Attributes & SE_GROUP_ENABLED) != 0 && EqualSid(list->Groups[i].Sid, sid))
      return true;
  }
  return false;
}

}  // namespace

PipeServerCheck CheckPipeServer(HANDLE pipe, const std::string& address) {
  PipeServerIdentity identity;
  bool tokenRead = IdentifyPipeServer(pipe, &identity);
  if (identity.processId == 0) return PipeServerCheck::Unknown;
  // A token this client may not read belongs to an account above it; one it may read must be
  // LocalSystem or an administrator's, which is what the service and the worker run as.
  if (tokenRead && !identity.localSystem && !identity.administrator)
    return PipeServerCheck::WrongAccount;
  const EndpointFacts* facts = FactsOfAddress(address);
  if (facts != nullptr && facts->servedByService && identity.processId != ServiceProcessId())
    return PipeServerCheck::NotTheService;
  return PipeServerCheck::Expected;
}

bool IdentifyPipeServer(HANDLE pipe, PipeServerIdentity* identity) {
  *identity = PipeServerIdentity();
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
  identity->processId = pid;
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  HANDLE opened = nullptr;
  if (!OpenProcessToken(process.Get(), TOKEN_QUERY, &opened)) return false;
  OwnedHandle token(opened);
  std::vector<unsigned char> user;
  bool known = TokenInformation(token.Get(), TokenUser, &user);
  if (known) {
    PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
      identity->user = text;
      LocalFree(text);
    }
    identity->localSystem = IsWellKnownSid(sid, WinLocalSystemSid) != 0;
    identity->administrator = HasEnabledGroup(token.Get(), WinBuiltinAdministratorsSid);
  }
  return known;
}

}  // namespace kv::ipc
