// POSIX host: the service's optional configuration (ChangeServiceConfig2W, QueryServiceConfig2W)
// and its environment, the analogue of the service key's Environment value.
#include <string.h>

#include <vector>

#include "platform/posix/Win32Result.h"
#include "platform/scm/ScmPaths.h"
#include "platform/scm/ServiceManagerExtensions.h"
#include "platform/scm/ServiceObjects.h"
#include "platform/scm/ServiceRegistry.h"

namespace kv::scm {
namespace {

// Changes the record under the registry lock; 0 or a Win32 error.
template <class Change>
DWORD ChangeRecord(const ServiceObject& service, Change change) {
  // The lock is held until the function returns, so the read, the change and the write are one
  // step to whoever else takes this lock. Without it, two callers could read the same record and
  // the later write would drop the earlier change.
  FileLock registry(RegistryLockPath(service.root), true);
  if (!registry.held()) return registry.error();
  ServiceRecord record;
  DWORD error = ReadRecord(service.root, service.key, &record);
  if (error != 0) return error;
  // A record waiting for its deletion takes no more changes, though the queries below still read
  // it.
  if (record.markedForDelete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  change(&record);
  return WriteRecord(service.root, service.key, record);
}

// As the SCM reads SERVICE_FAILURE_ACTIONSW: a null string is left as it is and an empty one
// cleared; null actions leave the actions and the reset period; zero actions clear both.
DWORD ApplyFailureActions(const SERVICE_FAILURE_ACTIONSW& info, FailureActions* failure) {
  // An empty string is stored as such, and FailureActionsLayout later reports it as a null
  // pointer.
  if (info.lpRebootMsg != nullptr) failure->rebootMessage = info.lpRebootMsg;
  if (info.lpCommand != nullptr) failure->command = info.lpCommand;
  if (info.lpsaActions == nullptr) return 0;
  failure->actions.assign(info.lpsaActions, info.lpsaActions + info.cActions);
  // The new list replaces the old one whole. With a non-null lpsaActions, cActions 0 and
  // dwResetPeriod 60, the list ends up empty and the period is stored as 0, not 60.
  failure->resetPeriod = info.cActions == 0 ? 0 : info.dwResetPeriod;
  return 0;
}

// Looks at the actions before the record is touched, since ApplyFailureActions refuses nothing.
// Null actions leave the stored ones alone, so cActions is then ignored.
DWORD CheckFailureActions(const SERVICE_FAILURE_ACTIONSW& info, DWORD access) {
  if (info.lpsaActions == nullptr) return 0;
  bool restarts = false;
  for (DWORD i = 0; i < info.cActions; ++i) {
    if (info.lpsaActions[i].Type > SC_ACTION_RUN_COMMAND) return ERROR_INVALID_PARAMETER;
    // The right is judged only after the loop, so an unknown type later in the list gives
    // ERROR_INVALID_PARAMETER even when a restart came before it.
    restarts = restarts || info.lpsaActions[i].Type == SC_ACTION_RESTART;
  }
  // A restart is a start: the handle must hold that right too.
  return restarts && (access & SERVICE_START) == 0 ? ERROR_ACCESS_DENIED : 0;
}

// Lays out a structure followed by the data its pointers point to, as QueryServiceConfig2W does.
class ConfigBuffer {
 public:
  // The head is zeroed, so a field nobody fills reads as 0 or null. As it is never empty, no
  // appended data starts at offset 0, which leaves 0 free to mean "no data".
  explicit ConfigBuffer(size_t head) : bytes_(head, 0) {}
  // Returns an offset because a later resize may move the bytes. Each piece starts at a multiple
  // of 8: after an 8-byte head and 12 bytes of text the size is 20, and the next piece goes to (20
  // + 7) & ~7 = 24.
  size_t Append(const void* data, size_t size) {
    size_t offset = (bytes_.size() + 7) & ~size_t{7};
    bytes_.resize(offset + size);
    memcpy(bytes_.data() + offset, data, size);
    return offset;
  }
  size_t AppendText(const std::wstring& text) {
    // The terminating null is copied too, hence the + 1.
    return Append(text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }
  std::vector<BYTE>& bytes() { return bytes_; }

 private:
  std::vector<BYTE> bytes_;
};

// Offsets become pointers once the bytes lie in the caller's buffer.
template <class T>
T* At(BYTE* base, size_t offset) {
  return offset == 0 ? nullptr : reinterpret_cast<T*>(base + offset);
}

// Fills offsets in the order actions, reboot message, command, which QueryServiceConfig2W relies
// on when it sets the pointers.
void FailureActionsLayout(const FailureActions& failure, ConfigBuffer* buffer, size_t offsets[3]) {
  offsets[0] = failure.actions.empty() ? 0
                                       : buffer->Append(failure.actions.data(),
                                                        failure.actions.size() * sizeof(SC_ACTION));
  offsets[1] = failure.rebootMessage.empty() ? 0 : buffer->AppendText(failure.rebootMessage);
  offsets[2] = failure.command.empty() ? 0 : buffer->AppendText(failure.command);
}

// Both calls below treat a level that is neither description nor preshutdown as failure actions. A
// level added here needs its own branch in each, or its structure would be read as
// SERVICE_FAILURE_ACTIONSW.
bool KnownLevel(DWORD level) {
  return level == SERVICE_CONFIG_DESCRIPTION || level == SERVICE_CONFIG_FAILURE_ACTIONS ||
         level == SERVICE_CONFIG_PRESHUTDOWN_INFO;
}

}  // namespace
}  // namespace kv::scm

using namespace kv::scm;

BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) {
  auto service = LookupServiceFor(hService, SERVICE_CHANGE_CONFIG);
  // LookupServiceFor has already set the last error.
  if (service == nullptr) return FALSE;
  if (!KnownLevel(dwInfoLevel)) return kv::platform::BoolResult(ERROR_INVALID_LEVEL);
  if (lpInfo == nullptr) return kv::platform::BoolResult(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  if (dwInfoLevel == SERVICE_CONFIG_DESCRIPTION) {
    const wchar_t* description = static_cast<SERVICE_DESCRIPTIONW*>(lpInfo)->lpDescription;
    // A null description leaves the description as it is, as on Windows.
    if (description == nullptr) return TRUE;
    // The change runs before ChangeRecord returns, so the captured references and the caller's
    // strings need to last only for this call.
    error =
        ChangeRecord(*service, [&](ServiceRecord* record) { record->description = description; });
  } else if (dwInfoLevel == SERVICE_CONFIG_PRESHUTDOWN_INFO) {
    const DWORD timeout = static_cast<SERVICE_PRESHUTDOWN_INFO*>(lpInfo)->dwPreshutdownTimeout;
    error = ChangeRecord(*service,
                         [&](ServiceRecord* record) { record->preshutdownTimeoutMs = timeout; });
  } else {
    const auto& info = *static_cast<SERVICE_FAILURE_ACTIONSW*>(lpInfo);
    error = CheckFailureActions(info, service->access);
    if (error == 0) {
      error = ChangeRecord(
          *service, [&](ServiceRecord* record) { ApplyFailureActions(info, &record->failure); });
    }
  }
  return kv::platform::BoolResult(error);
}

BOOL QueryServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) {
  auto service = LookupServiceFor(hService, SERVICE_QUERY_CONFIG);
  if (service == nullptr) return FALSE;
  if (!KnownLevel(dwInfoLevel)) return kv::platform::BoolResult(ERROR_INVALID_LEVEL);
  // A null buffer of size 0 is allowed: it is how a caller asks for the size.
  if (pcbBytesNeeded == nullptr || (lpBuffer == nullptr && cbBufSize != 0)) {
    return kv::platform::BoolResult(ERROR_INVALID_PARAMETER);
  }
  ServiceRecord record;
  DWORD error = ReadRecord(service->root, service->key, &record);
  if (error != 0) return kv::platform::BoolResult(error);
  if (dwInfoLevel == SERVICE_CONFIG_PRESHUTDOWN_INFO) {
    const SERVICE_PRESHUTDOWN_INFO info{record.preshutdownTimeoutMs};
    *pcbBytesNeeded = sizeof info;
    // The needed size is already stored, so the caller can allocate and call again.
    if (sizeof info > cbBufSize) return kv::platform::BoolResult(ERROR_INSUFFICIENT_BUFFER);
    memcpy(lpBuffer, &info, sizeof info);
    return TRUE;
  }
  bool description = dwInfoLevel == SERVICE_CONFIG_DESCRIPTION;
  ConfigBuffer buffer(description ? sizeof(SERVICE_DESCRIPTIONW)
                                  : sizeof(SERVICE_FAILURE_ACTIONSW));
  size_t offsets[3] = {0, 0, 0};
  if (description) {
    offsets[0] = record.description.empty() ? 0 : buffer.AppendText(record.description);
  } else {
    FailureActionsLayout(record.failure, &buffer, offsets);
  }
  std::vector<BYTE>& bytes = buffer.bytes();
  *pcbBytesNeeded = static_cast<DWORD>(bytes.size());
  // Nothing is written to lpBuffer unless the structure and all its data fit.
  if (bytes.size() > cbBufSize) return kv::platform::BoolResult(ERROR_INSUFFICIENT_BUFFER);
  memcpy(lpBuffer, bytes.data(), bytes.size());
  if (description) {
    // The pointer leads into lpBuffer itself, so a caller that moves the bytes elsewhere must not
    // use the pointers in the copy.
    reinterpret_cast<SERVICE_DESCRIPTIONW*>(lpBuffer)->lpDescription =
        At<wchar_t>(lpBuffer, offsets[0]);
    return TRUE;
  }
  auto* info = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(lpBuffer);
  info->dwResetPeriod = record.failure.resetPeriod;
  info->cActions = static_cast<DWORD>(record.failure.actions.size());
  // Null when there are no actions. Passed back to ChangeServiceConfig2W, such a structure leaves
  // the stored actions as they are rather than clearing them.
  info->lpsaActions = At<SC_ACTION>(lpBuffer, offsets[0]);
  info->lpRebootMsg = At<wchar_t>(lpBuffer, offsets[1]);
  info->lpCommand = At<wchar_t>(lpBuffer, offsets[2]);
  return TRUE;
}

// Replaces the whole environment; a null or empty block clears it. "A=1\0B=2\0\0" is walked in
// steps of 4 characters and gives two variables. The block is parsed before the record is opened,
// so one bad entry changes nothing.
BOOL KvChangeServiceEnvironment(SC_HANDLE hService, LPCWSTR lpEnvironment) {
  auto service = LookupServiceFor(hService, SERVICE_CHANGE_CONFIG);
  if (service == nullptr) return FALSE;
  std::vector<std::wstring> variables;
  for (const wchar_t* entry = lpEnvironment; entry != nullptr && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    // A name, then '=': what CreateProcess accepts in an environment block.
    const wchar_t* equals = wcschr(entry + 1, L'=');
    // The search skips the first character, so a name may begin with '=' but not be empty:
    // "=C:=C:\dir" passes on its second '=', while "=x" is refused.
    if (equals == nullptr) return kv::platform::BoolResult(ERROR_INVALID_PARAMETER);
    variables.emplace_back(entry);
  }
  DWORD error =
      ChangeRecord(*service, [&](ServiceRecord* record) { record->environment = variables; });
  return kv::platform::BoolResult(error);
}

// Sizes here count characters, not bytes, and include the final null. "A=1" and "B=2" need 4 + 4 +
// 1 = 9.
BOOL KvQueryServiceEnvironment(SC_HANDLE hService, LPWSTR lpBuffer, DWORD cchBuffer,
                               LPDWORD pcchNeeded) {
  auto service = LookupServiceFor(hService, SERVICE_QUERY_CONFIG);
  if (service == nullptr) return FALSE;
  if (pcchNeeded == nullptr || (lpBuffer == nullptr && cchBuffer != 0)) {
    return kv::platform::BoolResult(ERROR_INVALID_PARAMETER);
  }
  ServiceRecord record;
  DWORD error = ReadRecord(service->root, service->key, &record);
  if (error != 0) return kv::platform::BoolResult(error);
  std::wstring block;
  for (const std::wstring& variable : record.environment) block += variable + L'\0';
  // With no variables the block is this single null, which KvChangeServiceEnvironment reads back
  // as an empty environment.
  block += L'\0';
  *pcchNeeded = static_cast<DWORD>(block.size());
  if (block.size() > cchBuffer) return kv::platform::BoolResult(ERROR_INSUFFICIENT_BUFFER);
  // copy adds no terminator; the block already carries its own.
  block.copy(lpBuffer, block.size());
  return TRUE;
}
