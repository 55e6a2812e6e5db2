// POSIX host: the manager's registry calls. The manager belongs to one user, so every caller
// holds every access right and the desired-access masks are not checked.
#include "platform/posix/HandleTable.h"
#include "platform/posix/WideText.h"
#include "platform/scm/ScmPaths.h"
#include "platform/scm/ServiceName.h"
#include "platform/scm/ServiceObjects.h"
#include "platform/scm/ServiceRegistry.h"

namespace kv::scm {
namespace {

SC_HANDLE Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

BOOL FailBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// ERROR_DUPLICATE_SERVICE_NAME: a display name may not repeat another service's name or
// display name, as on Windows.
bool ClashesWithAnother(const std::string& root, const ServiceRecord& created) {
  std::vector<ServiceRecord> records;
  ListRecords(root, &records);
  for (const ServiceRecord& other : records) {
    if (SameServiceName(created.displayName, other.name) ||
        SameServiceName(created.displayName, other.displayName) ||
        SameServiceName(created.name, other.displayName)) {
      return true;
    }
  }
  return false;
}

DWORD CheckCreateArguments(const wchar_t* name, DWORD type, DWORD startType,
                           const wchar_t* imagePath) {
  if (!IsValidServiceName(name) || ServiceKey(name).empty()) return ERROR_INVALID_NAME;
  if (imagePath == nullptr || imagePath[0] == L'\0') return ERROR_INVALID_PARAMETER;
  if (type != SERVICE_WIN32_OWN_PROCESS && type != SERVICE_WIN32_SHARE_PROCESS) {
    return ERROR_INVALID_PARAMETER;
  }
  return startType > SERVICE_DISABLED ? ERROR_INVALID_PARAMETER : 0;
}

}  // namespace

std::shared_ptr<ManagerObject> LookupManager(SC_HANDLE handle) {
  return platform::Lookup<ManagerObject>(handle, platform::ObjectKind::ServiceManager);
}

std::shared_ptr<ServiceObject> LookupService(SC_HANDLE handle) {
  auto object = std::dynamic_pointer_cast<ServiceObject>(
      platform::LookupHandle(handle, platform::ObjectKind::Service));
  if (object == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace kv::scm

using namespace kv::scm;

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD) {
  if (lpMachineName != nullptr && lpMachineName[0] != L'\0') return Fail(ERROR_NOT_SUPPORTED);
  if (lpDatabaseName != nullptr && !SameServiceName(lpDatabaseName, L"ServicesActive")) {
    return Fail(ERROR_DATABASE_DOES_NOT_EXIST);
  }
  DWORD error = 0;
  std::string root = ManagerRootPath(&error);
  if (error != 0) return Fail(error);
  return kv::platform::InsertHandle(std::make_shared<ManagerObject>(root));
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                         DWORD, DWORD dwServiceType, DWORD dwStartType, DWORD,
                         LPCWSTR lpBinaryPathName, LPCWSTR, LPDWORD, LPCWSTR, LPCWSTR, LPCWSTR) {
  auto manager = LookupManager(hSCManager);
  if (manager == nullptr) return nullptr;
  DWORD error = CheckCreateArguments(lpServiceName, dwServiceType, dwStartType, lpBinaryPathName);
  if (error != 0) return Fail(error);
  ServiceRecord record;
  record.name = lpServiceName;
  record.displayName = lpDisplayName != nullptr && lpDisplayName[0] != L'\0' ? lpDisplayName
                                                                              : lpServiceName;
  record.imagePath = lpBinaryPathName;
  record.type = dwServiceType;
  record.startType = dwStartType;
  std::string key = ServiceKey(record.name);

  FileLock registry(RegistryLockPath(manager->root), true);
  if (!registry.held()) return Fail(registry.error());
  ServiceRecord existing;
  error = ReadRecord(manager->root, key, &existing);
  if (error == 0) {
    return Fail(existing.markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
  }
  if (error != ERROR_SERVICE_DOES_NOT_EXIST) return Fail(error);
  if (ClashesWithAnother(manager->root, record)) return Fail(ERROR_DUPLICATE_SERVICE_NAME);
  error = WriteRecord(manager->root, key, record);
  if (error != 0) return Fail(error);
  return kv::platform::InsertHandle(std::make_shared<ServiceObject>(manager->root, key, record.name));
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD) {
  auto manager = LookupManager(hSCManager);
  if (manager == nullptr) return nullptr;
  if (!IsValidServiceName(lpServiceName)) return Fail(ERROR_INVALID_NAME);
  std::string key = ServiceKey(lpServiceName);
  if (key.empty()) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  ServiceRecord record;
  DWORD error = ReadRecord(manager->root, key, &record);
  if (error != 0) return Fail(error);
  return kv::platform::InsertHandle(std::make_shared<ServiceObject>(manager->root, key, record.name));
}

// A running service is only marked; its monitor removes the record once the service stops.
// Unlike Windows, a service that is not running goes at once, whatever handles are still open
// to it: this manager cannot see the handles of other processes.
BOOL DeleteService(SC_HANDLE hService) {
  auto service = LookupService(hService);
  if (service == nullptr) return FALSE;
  FileLock registry(RegistryLockPath(service->root), true);
  if (!registry.held()) return FailBool(registry.error());
  ServiceRecord record;
  DWORD error = ReadRecord(service->root, service->key, &record);
  if (error != 0) return FailBool(error);
  if (record.markedForDelete) return FailBool(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (IsLockHeld(RunPathsFor(service->root, service->key).lock)) {
    record.markedForDelete = true;
    error = WriteRecord(service->root, service->key, record);
  } else {
    error = RemoveRecord(service->root, service->key);
  }
  return error == 0 ? TRUE : FailBool(error);
}

BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) {
  auto service = LookupService(hService);
  if (service == nullptr) return FALSE;
  if (dwInfoLevel != SERVICE_CONFIG_DESCRIPTION) return FailBool(ERROR_INVALID_LEVEL);
  if (lpInfo == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  const wchar_t* description = static_cast<SERVICE_DESCRIPTIONW*>(lpInfo)->lpDescription;
  // A null description leaves the description as it is, as on Windows.
  if (description == nullptr) return TRUE;
  FileLock registry(RegistryLockPath(service->root), true);
  if (!registry.held()) return FailBool(registry.error());
  ServiceRecord record;
  DWORD error = ReadRecord(service->root, service->key, &record);
  if (error != 0) return FailBool(error);
  if (record.markedForDelete) return FailBool(ERROR_SERVICE_MARKED_FOR_DELETE);
  record.description = description;
  error = WriteRecord(service->root, service->key, record);
  return error == 0 ? TRUE : FailBool(error);
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  if (LookupManager(hSCObject) != nullptr) {
    return kv::platform::RemoveHandle(hSCObject, kv::platform::ObjectKind::ServiceManager);
  }
  if (LookupService(hSCObject) != nullptr) {
    return kv::platform::RemoveHandle(hSCObject, kv::platform::ObjectKind::Service);
  }
  return FailBool(ERROR_INVALID_HANDLE);
}
