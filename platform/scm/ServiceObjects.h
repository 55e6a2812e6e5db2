// Internal to KvPlatform: what SC_HANDLEs and service status handles stand for.
#pragma once

#include <memory>
#include <string>

#include "platform/posix/HandleTable.h"

namespace kv::scm {

class ManagerObject : public platform::KernelObject {
 public:
  ManagerObject(std::string root, DWORD access)
      : KernelObject(platform::ObjectKind::ServiceManager), root(std::move(root)), access(access) {}
  const std::string root;
  const DWORD access;  // the rights granted at open
};

// A service opened through a manager. It holds a shared lock on the service's open-handles file
// for its life, so that any process can tell whether a handle to the service is still open.
class ServiceObject : public platform::KernelObject {
 public:
  ServiceObject(std::string root, std::string key, std::wstring name, DWORD access, int openFd)
      : KernelObject(platform::ObjectKind::Service),
        root(std::move(root)),
        key(std::move(key)),
        name(std::move(name)),
        access(access),
        openFd_(openFd) {}
  ~ServiceObject() override;
  const std::string root;
  const std::string key;
  const std::wstring name;
  const DWORD access;

 private:
  int openFd_;
};

// The service object behind a manager-side service handle; null with ERROR_INVALID_HANDLE for
// anything else, a service status handle included.
std::shared_ptr<ServiceObject> LookupService(SC_HANDLE handle);
std::shared_ptr<ManagerObject> LookupManager(SC_HANDLE handle);
// As LookupService; then null with ERROR_INVALID_ADDRESS when a pointer the call must have is
// null (pointersGiven false), and with ERROR_ACCESS_DENIED unless the handle holds every right
// asked. That is Windows' order: its RPC stub refuses a missing pointer before the manager looks
// at the handle's rights, and the manager checks the rights before the arguments' contents.
std::shared_ptr<ServiceObject> LookupServiceFor(SC_HANDLE handle, DWORD rights,
                                                bool pointersGiven = true);

}  // namespace kv::scm
