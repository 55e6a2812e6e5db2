// POSIX host: a service's main configuration (QueryServiceConfigW, ChangeServiceConfigW) and the
// list of services (EnumServicesStatusW), as `sc qc`, `sc config` and `sc query` use them.
#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/posix/Win32Result.h"
#include "platform/scm/MonitorClient.h"
#include "platform/scm/ScmPaths.h"
#include "platform/scm/ServiceAccount.h"
#include "platform/scm/ServiceName.h"
#include "platform/scm/ServiceObjects.h"
#include "platform/scm/ServiceRegistry.h"

namespace kv::scm {
namespace {

// What QueryServiceConfigW may return at most, as on Windows.
constexpr size_t kMaxConfigBytes = 8192;

// Strings laid out after a structure; offsets become pointers once copied to the caller.
class StringArea {
 public:
  // The head is zeroed room at the front for the fixed structure or array; offsets returned by Add
  // count from its first byte, not from the first string.
  explicit StringArea(size_t head) : bytes_(head, 0) {}
  // Returns an offset rather than a pointer because a later resize may move the bytes. The start
  // is rounded up to wchar_t's alignment: with 4-byte alignment, a size of 70 gives (70 + 3) & ~3
  // = 72. The terminating null is stored too.
  size_t Add(const std::wstring& text) {
    size_t offset = (bytes_.size() + alignof(wchar_t) - 1) & ~(alignof(wchar_t) - 1);
    bytes_.resize(offset + (text.size() + 1) * sizeof(wchar_t));
    memcpy(bytes_.data() + offset, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return offset;
  }
  size_t size() const { return bytes_.size(); }
  // The target must have room for size() bytes; callers compare that with the buffer size first.
  // The test for empty lets an enumeration without matches pass a null target.
  void CopyTo(BYTE* target) const {
    if (!bytes_.empty()) memcpy(target, bytes_.data(), bytes_.size());
  }

 private:
  std::vector<BYTE> bytes_;
};

// The base must be the address CopyTo wrote to, so the resulting pointer leads into the caller's
// own buffer and needs no separate freeing.
LPWSTR At(BYTE* base, size_t offset) { return reinterpret_cast<LPWSTR>(base + offset); }

bool Given(const wchar_t* text) { return text != nullptr; }

// A password alone changes the present account's, and LocalSystem has none: it is ignored, as
// with an account (CheckServiceAccount).
DWORD CheckChange(DWORD type, DWORD startType, DWORD errorControl, LPCWSTR binaryPath,
                  LPCWSTR group, LPDWORD tag, LPCWSTR dependencies, LPCWSTR account) {
  // What the record cannot change is refused rather than ignored. Any non-null group or
  // dependencies counts as a change, even an empty string, and so does a tag pointer, whatever it
  // points to.
  if (type != SERVICE_NO_CHANGE || errorControl != SERVICE_NO_CHANGE || Given(group) ||
      tag != nullptr || Given(dependencies)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (DWORD error = CheckServiceAccount(account)) return error;
  if (startType != SERVICE_NO_CHANGE && startType != SERVICE_AUTO_START &&
      startType != SERVICE_DEMAND_START && startType != SERVICE_DISABLED) {
    return ERROR_INVALID_PARAMETER;
  }
  // Null means keep the present path, so only an empty string is an error here.
  if (binaryPath != nullptr && binaryPath[0] == L'\0') return ERROR_INVALID_PARAMETER;
  return 0;
}

// A display name may not equal another service's name or display name, without regard to letter
// case. The service's own record is skipped by its key, so it can keep its display name or use its
// own service name as one.
bool DisplayNameTaken(const std::string& root, const std::string& key, const std::wstring& name) {
  std::vector<ServiceRecord> records;
  ListRecords(root, &records);
  for (const ServiceRecord& other : records) {
    if (ServiceKey(other.name) == key) continue;
    if (SameServiceName(name, other.name) || SameServiceName(name, other.displayName)) return true;
  }
  return false;
}

// The pending and paused states count as active: SERVICE_STOP_PENDING matches SERVICE_ACTIVE, and
// only SERVICE_STOPPED matches SERVICE_INACTIVE. With both bits wanted, any state matches.
bool StateMatches(DWORD state, DWORD wanted) {
  bool active = state != SERVICE_STOPPED;
  return ((wanted & SERVICE_ACTIVE) != 0 && active) ||
         ((wanted & SERVICE_INACTIVE) != 0 && !active);
}

}  // namespace
}  // namespace kv::scm

using namespace kv::scm;

BOOL QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig,
                         DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
  auto service = LookupServiceFor(hService, SERVICE_QUERY_CONFIG);
  if (service == nullptr) return FALSE;
  // A null buffer is accepted with size 0, the usual way to ask for the needed size.
  if (pcbBytesNeeded == nullptr || (lpServiceConfig == nullptr && cbBufSize != 0)) {
    return kv::platform::BoolResult(ERROR_INVALID_PARAMETER);
  }
  ServiceRecord record;
  DWORD error = ReadRecord(service->root, service->key, &record);
  if (error != 0) return kv::platform::BoolResult(error);
  StringArea area(sizeof(QUERY_SERVICE_CONFIGW));
  const size_t path = area.Add(record.imagePath);
  // One empty string serves both the load order group and the dependencies.
  const size_t empty = area.Add(L"");
  const size_t account = area.Add(L"LocalSystem");
  const size_t display = area.Add(record.displayName);
  *pcbBytesNeeded = static_cast<DWORD>(area.size());
  // Tested before the caller's size, because no larger buffer would help: a configuration of 9000
  // bytes fails this way even when 10000 are offered.
  if (area.size() > kMaxConfigBytes) return kv::platform::BoolResult(ERROR_INVALID_PARAMETER);
  // The area holds at least the structure, so a call with size 0 ends here and the null buffer it
  // may have passed is never written.
  if (area.size() > cbBufSize) return kv::platform::BoolResult(ERROR_INSUFFICIENT_BUFFER);
  BYTE* base = reinterpret_cast<BYTE*>(lpServiceConfig);
  // The copy must come before the fields are set, since it also writes the zeroed head over the
  // structure.
  area.CopyTo(base);
  lpServiceConfig->dwServiceType = record.type;
  lpServiceConfig->dwStartType = record.startType;
  lpServiceConfig->dwErrorControl = SERVICE_ERROR_NORMAL;
  lpServiceConfig->lpBinaryPathName = At(base, path);
  lpServiceConfig->lpLoadOrderGroup = At(base, empty);
  lpServiceConfig->dwTagId = 0;
  lpServiceConfig->lpDependencies = At(base, empty);
  lpServiceConfig->lpServiceStartName = At(base, account);
  lpServiceConfig->lpDisplayName = At(base, display);
  return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                          DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                          LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                          LPCWSTR, LPCWSTR lpDisplayName) {
  auto service = LookupServiceFor(hService, SERVICE_CHANGE_CONFIG);
  if (service == nullptr) return FALSE;
  DWORD error = CheckChange(dwServiceType, dwStartType, dwErrorControl, lpBinaryPathName,
                            lpLoadOrderGroup, lpdwTagId, lpDependencies, lpServiceStartName);
  if (error != 0) return kv::platform::BoolResult(error);
  // Held until return, so that the name check, the read and the write form one step for whoever
  // else takes this lock. Without it, two callers could both find a display name free, or one
  // could overwrite the other's change.
  FileLock registry(RegistryLockPath(service->root), true);
  if (!registry.held()) return kv::platform::BoolResult(registry.error());
  ServiceRecord record;
  error = ReadRecord(service->root, service->key, &record);
  if (error != 0) return kv::platform::BoolResult(error);
  if (record.markedForDelete) return kv::platform::BoolResult(ERROR_SERVICE_MARKED_FOR_DELETE);
  // An empty display name is treated like null and leaves the present one.
  if (lpDisplayName != nullptr && lpDisplayName[0] != L'\0') {
    if (DisplayNameTaken(service->root, service->key, lpDisplayName)) {
      return kv::platform::BoolResult(ERROR_DUPLICATE_SERVICE_NAME);
    }
    record.displayName = lpDisplayName;
  }
  if (dwStartType != SERVICE_NO_CHANGE) record.startType = dwStartType;
  if (lpBinaryPathName != nullptr) record.imagePath = lpBinaryPathName;
  // The record is written once, after all checks, so a refused call changes nothing. A running
  // monitor keeps the record it read at launch; a new image path takes effect at the next start or
  // failure restart.
  error = WriteRecord(service->root, service->key, record);
  return kv::platform::BoolResult(error);
}

BOOL QueryServiceStatusEx(SC_HANDLE hService, DWORD InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) {
  auto service = LookupServiceFor(hService, SERVICE_QUERY_STATUS);
  if (service == nullptr) return FALSE;
  if (InfoLevel != SC_STATUS_PROCESS_INFO) return kv::platform::BoolResult(ERROR_INVALID_LEVEL);
  if (pcbBytesNeeded == nullptr) return kv::platform::BoolResult(ERROR_INVALID_PARAMETER);
  *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  // A null buffer gets the same answer as a small one, whatever size was given, with the needed
  // size already set.
  if (lpBuffer == nullptr || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
    return kv::platform::BoolResult(ERROR_INSUFFICIENT_BUFFER);
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(hService, &status)) return FALSE;
  // A monitor that has gone, or does not answer, has no process to name.
  MonitorRequest query{kProtocolMagic, kRequestQuery, 0, 0};
  MonitorReply reply{};
  DWORD processId = 0;
  // The monitor answers a query itself, without involving the service. A stopped service is not
  // asked about, so its process id stays 0, also while its monitor waits out a restart delay.
  if (status.dwCurrentState != SERVICE_STOPPED &&
      AskMonitor(RunPathsFor(service->root, service->key), query, &reply) == 0) {
    processId = reply.processId;
  }
  SERVICE_STATUS_PROCESS full{status.dwServiceType,
                              status.dwCurrentState,
                              status.dwControlsAccepted,
                              status.dwWin32ExitCode,
                              status.dwServiceSpecificExitCode,
                              status.dwCheckPoint,
                              status.dwWaitHint,
                              processId,
                              0};
  // Copied as bytes, so the caller's buffer needs no particular alignment.
  memcpy(lpBuffer, &full, sizeof full);
  return TRUE;
}

BOOL EnumServicesStatusW(SC_HANDLE hSCManager, DWORD dwServiceType, DWORD dwServiceState,
                         LPENUM_SERVICE_STATUSW lpServices, DWORD cbBufSize, LPDWORD pcbBytesNeeded,
                         LPDWORD lpServicesReturned, LPDWORD lpResumeHandle) {
  auto manager = LookupManager(hSCManager);
  if (manager == nullptr) return FALSE;
  if ((manager->access & SC_MANAGER_ENUMERATE_SERVICE) == 0)
    return kv::platform::BoolResult(ERROR_ACCESS_DENIED);
  // The type must include a Win32 service bit: SERVICE_DRIVER alone (0x0B & 0x30 = 0) is refused.
  // The state must be SERVICE_ACTIVE, SERVICE_INACTIVE or both.
  if (pcbBytesNeeded == nullptr || lpServicesReturned == nullptr ||
      (lpServices == nullptr && cbBufSize != 0) || (dwServiceType & SERVICE_WIN32) == 0 ||
      dwServiceState == 0 || (dwServiceState & ~SERVICE_STATE_ALL) != 0) {
    return kv::platform::BoolResult(ERROR_INVALID_PARAMETER);
  }
  // The incoming position is not read: each call lists from the beginning, and a caller whose
  // buffer was too small repeats it with a larger one.
  if (lpResumeHandle != nullptr) *lpResumeHandle = 0;
  std::vector<ServiceRecord> records;
  DWORD error = ListRecords(manager->root, &records);
  if (error != 0) return kv::platform::BoolResult(error);
  // Sorting by key makes the order independent of letter case and of how the records were listed.
  std::sort(records.begin(), records.end(), [](const ServiceRecord& a, const ServiceRecord& b) {
    return ServiceKey(a.name) < ServiceKey(b.name);
  });
  std::vector<ENUM_SERVICE_STATUSW> entries;
  std::vector<std::pair<std::wstring, std::wstring>> names;
  for (const ServiceRecord& record : records) {
    if (record.markedForDelete) continue;
    // A service deleted since the listing fails to open or to answer and is left out without
    // failing the call. The handle is closed at once, because an open one holds a shared lock on
    // the service's open-handles file.
    SC_HANDLE handle = OpenServiceW(hSCManager, record.name.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    bool known = handle != nullptr && QueryServiceStatus(handle, &status);
    if (handle != nullptr) CloseServiceHandle(handle);
    if (!known || !StateMatches(status.dwCurrentState, dwServiceState)) continue;
    // The name pointers stay null until the strings have their place in the caller's buffer; names
    // runs parallel to entries, index for index.
    entries.push_back({nullptr, nullptr, status});
    names.emplace_back(record.name, record.displayName);
  }
  StringArea area(entries.size() * sizeof(ENUM_SERVICE_STATUSW));
  std::vector<std::pair<size_t, size_t>> offsets;
  // The two Add calls may run in either order; each offset still lands in its own half of the
  // pair.
  for (const auto& [name, display] : names) offsets.emplace_back(area.Add(name), area.Add(display));
  *lpServicesReturned = 0;
  *pcbBytesNeeded = static_cast<DWORD>(area.size());
  // The list is returned whole or not at all: on ERROR_MORE_DATA the count is 0 and the needed
  // size covers all entries. With no matches the area is empty, so even a buffer of size 0
  // succeeds.
  if (area.size() > cbBufSize) return kv::platform::BoolResult(ERROR_MORE_DATA);
  BYTE* base = reinterpret_cast<BYTE*>(lpServices);
  area.CopyTo(base);
  for (size_t i = 0; i < entries.size(); ++i) {
    lpServices[i] = entries[i];
    lpServices[i].lpServiceName = At(base, offsets[i].first);
    lpServices[i].lpDisplayName = At(base, offsets[i].second);
  }
  *lpServicesReturned = static_cast<DWORD>(entries.size());
  *pcbBytesNeeded = 0;
  // An open or status query that failed in the loop may have left its error behind, although the
  // enumeration succeeded.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
