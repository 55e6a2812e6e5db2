// POSIX host: the manager's registry calls. The manager belongs to one user, who is granted
// every right asked for; each call checks the rights its handle was opened with, after the
// handle itself and the pointers it must have, before the arguments' contents.
#include <string.h>
#include <unistd.h>

#include "platform/posix/HandleTable.h"
#include "platform/posix/WideText.h"
#include "platform/posix/Win32Result.h"
#include "platform/scm/ScmPaths.h"
#include "platform/scm/ServiceAccess.h"
#include "platform/scm/ServiceAccount.h"
#include "platform/scm/ServiceName.h"
#include "platform/scm/ServiceObjects.h"
#include "platform/scm/ServiceRegistry.h"

namespace kv::scm {
namespace {

SC_HANDLE Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// A handle handed out clears the last error, as the SCM's open and create calls do.
SC_HANDLE Opened(SC_HANDLE handle) {
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);
  return handle;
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

// Win32 services only; the interactive flag is allowed on them as on Windows. Boot and system
// start belong to drivers.
DWORD CheckCreateArguments(const wchar_t* name, DWORD type, DWORD startType, DWORD errorControl,
                           const wchar_t* imagePath) {
  if (!IsValidServiceName(name) || ServiceKey(name).empty()) return ERROR_INVALID_NAME;
  if (imagePath == nullptr || imagePath[0] == L'\0') return ERROR_INVALID_PARAMETER;
  DWORD win32 = type & ~SERVICE_INTERACTIVE_PROCESS;
  if (win32 != SERVICE_WIN32_OWN_PROCESS && win32 != SERVICE_WIN32_SHARE_PROCESS) {
    return ERROR_INVALID_PARAMETER;
  }
  if (startType == SERVICE_BOOT_START || startType == SERVICE_SYSTEM_START) {
    return ERROR_INVALID_PARAMETER;
  }
  if (startType > SERVICE_DISABLED || errorControl > SERVICE_ERROR_CRITICAL) {
    return ERROR_INVALID_PARAMETER;
  }
  return 0;
}

// A handle for the service; the caller holds the registry lock, so the record cannot go
// between the check and the lock on its open-handles file.
SC_HANDLE NewServiceHandle(const std::string& root, const std::string& key,
                           const std::wstring& name, DWORD desired) {
  DWORD error = 0;
  int openFd = HoldServiceOpen(root, key, &error);
  if (openFd < 0) return Fail(error);
  return Opened(kv::platform::InsertHandle(
      std::make_shared<ServiceObject>(root, key, name, GrantedServiceAccess(desired), openFd)));
}

// A record marked for delete whose holders have all gone (a process that died with a handle
// open) goes now, as it would have when that handle closed.
DWORD ReadCurrentRecord(const std::string& root, const std::string& key, ServiceRecord* record) {
  DWORD error = ReadRecord(root, key, record);
  if (error == 0 && record->markedForDelete && RemoveIfDeletionDue(root, key, false)) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  return error;
}

// No name, an empty one or this host's own name (with or without the leading backslashes), as
// Windows takes its own computer name; the manager of another machine is out of reach, and
// Windows answers a name it cannot reach with RPC_S_INVALID_NET_ADDR.
bool IsThisMachine(const wchar_t* machine) {
  if (machine == nullptr || machine[0] == L'\0') return true;
  if (machine[0] == L'\\' && machine[1] == L'\\') machine += 2;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return false;
  std::string name(host, strcspn(host, "."));
  return !name.empty() && SameServiceName(machine, platform::FromUtf8(name).c_str());
}

}  // namespace

ServiceObject::~ServiceObject() {
  if (openFd_ >= 0) close(openFd_);
}

std::shared_ptr<ManagerObject> LookupManager(SC_HANDLE handle) {
  return platform::Lookup<ManagerObject>(handle, platform::ObjectKind::ServiceManager);
}

std::shared_ptr<ServiceObject> LookupService(SC_HANDLE handle) {
  auto object = std::dynamic_pointer_cast<ServiceObject>(
      platform::LookupHandle(handle, platform::ObjectKind::Service));
  if (object == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

std::shared_ptr<ServiceObject> LookupServiceFor(SC_HANDLE handle, DWORD rights,
                                                bool pointersGiven) {
  auto object = LookupService(handle);
  if (object == nullptr) return nullptr;
  DWORD error = !pointersGiven                        ? ERROR_INVALID_ADDRESS
                : (object->access & rights) != rights ? ERROR_ACCESS_DENIED
                                                      : 0;
  if (error != 0) {
    SetLastError(error);
    return nullptr;
  }
  return object;
}

}  // namespace kv::scm

using namespace kv::scm;

// The failed-services database is known but never open; any other name is not a database.
SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  if (!IsThisMachine(lpMachineName)) return Fail(RPC_S_INVALID_NET_ADDR);
  if (lpDatabaseName != nullptr && SameServiceName(lpDatabaseName, L"ServicesFailed")) {
    return Fail(ERROR_DATABASE_DOES_NOT_EXIST);
  }
  if (lpDatabaseName != nullptr && !SameServiceName(lpDatabaseName, L"ServicesActive")) {
    return Fail(ERROR_INVALID_NAME);
  }
  DWORD error = 0;
  std::string root = ManagerRootPath(&error);
  if (error != 0) return Fail(error);
  return Opened(kv::platform::InsertHandle(
      std::make_shared<ManagerObject>(root, GrantedManagerAccess(dwDesiredAccess))));
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                         DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR, LPDWORD, LPCWSTR,
                         LPCWSTR lpServiceStartName, LPCWSTR) {
  auto manager = LookupManager(hSCManager);
  if (manager == nullptr) return nullptr;
  if (lpServiceName == nullptr || lpBinaryPathName == nullptr) return Fail(ERROR_INVALID_ADDRESS);
  if ((manager->access & SC_MANAGER_CREATE_SERVICE) == 0) return Fail(ERROR_ACCESS_DENIED);
  DWORD error = CheckCreateArguments(lpServiceName, dwServiceType, dwStartType, dwErrorControl,
                                     lpBinaryPathName);
  if (error == 0) error = CheckServiceAccount(lpServiceStartName);
  if (error != 0) return Fail(error);
  ServiceRecord record;
  record.name = lpServiceName;
  record.displayName =
      lpDisplayName != nullptr && lpDisplayName[0] != L'\0' ? lpDisplayName : lpServiceName;
  record.imagePath = lpBinaryPathName;
  record.type = dwServiceType;
  record.startType = dwStartType;
  std::string key = ServiceKey(record.name);

  FileLock registry(RegistryLockPath(manager->root), true);
  if (!registry.held()) return Fail(registry.error());
  ServiceRecord existing;
  error = ReadCurrentRecord(manager->root, key, &existing);
  if (error == 0) {
    return Fail(existing.markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
  }
  if (error != ERROR_SERVICE_DOES_NOT_EXIST) return Fail(error);
  if (ClashesWithAnother(manager->root, record)) return Fail(ERROR_DUPLICATE_SERVICE_NAME);
  error = WriteRecord(manager->root, key, record);
  if (error != 0) return Fail(error);
  return NewServiceHandle(manager->root, key, record.name, dwDesiredAccess);
}

// A service marked for delete still opens, as on Windows, until its last handle has closed.
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  auto manager = LookupManager(hSCManager);
  if (manager == nullptr) return nullptr;
  if (lpServiceName == nullptr) return Fail(ERROR_INVALID_ADDRESS);
  if (!IsValidServiceName(lpServiceName)) return Fail(ERROR_INVALID_NAME);
  std::string key = ServiceKey(lpServiceName);
  if (key.empty()) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  FileLock registry(RegistryLockPath(manager->root), true);
  if (!registry.held()) return Fail(registry.error());
  ServiceRecord record;
  DWORD error = ReadCurrentRecord(manager->root, key, &record);
  if (error != 0) return Fail(error);
  return NewServiceHandle(manager->root, key, record.name, dwDesiredAccess);
}

// Only marks the record, as the SCM does: it goes once every handle to the service has closed
// (this one included) and the service has stopped; until then its name cannot be reused.
BOOL DeleteService(SC_HANDLE hService) {
  auto service = LookupServiceFor(hService, DELETE);
  if (service == nullptr) return FALSE;
  FileLock registry(RegistryLockPath(service->root), true);
  if (!registry.held()) return kv::platform::BoolResult(registry.error());
  ServiceRecord record;
  DWORD error = ReadRecord(service->root, service->key, &record);
  if (error != 0) return kv::platform::BoolResult(error);
  if (record.markedForDelete) return kv::platform::BoolResult(ERROR_SERVICE_MARKED_FOR_DELETE);
  record.markedForDelete = true;
  return kv::platform::BoolResult(WriteRecord(service->root, service->key, record));
}

// A successful close leaves the thread's last error as it was.
BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  DWORD lastError = GetLastError();
  auto object = kv::platform::LookupAnyHandle(hSCObject);
  if (object != nullptr && object->kind() == kv::platform::ObjectKind::ServiceManager) {
    SetLastError(lastError);
    return kv::platform::RemoveHandle(hSCObject, kv::platform::ObjectKind::ServiceManager);
  }
  auto service = std::dynamic_pointer_cast<ServiceObject>(object);
  if (service == nullptr) return kv::platform::BoolResult(ERROR_INVALID_HANDLE);
  object.reset();
  if (!kv::platform::RemoveHandle(hSCObject, kv::platform::ObjectKind::Service)) return FALSE;
  // A call in progress on another thread may keep the object, and its lock, a moment longer;
  // then the record goes with the next look at it.
  std::string root = service->root;
  std::string key = service->key;
  service.reset();
  FileLock registry(RegistryLockPath(root), true);
  if (registry.held()) RemoveIfDeletionDue(root, key, false);
  SetLastError(lastError);
  return TRUE;
}
