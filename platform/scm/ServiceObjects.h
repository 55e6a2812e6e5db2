// Internal to KvPlatform: what SC_HANDLEs and service status handles stand for.
#pragma once

#include <memory>
#include <string>

#include "platform/posix/HandleTable.h"

namespace kv::scm {

class ManagerObject : public platform::KernelObject {
 public:
  explicit ManagerObject(std::string root)
      : KernelObject(platform::ObjectKind::ServiceManager), root(std::move(root)) {}
  const std::string root;
};

// A service opened through a manager; it names the service, so it outlives nothing it owns.
class ServiceObject : public platform::KernelObject {
 public:
  ServiceObject(std::string root, std::string key, std::wstring name)
      : KernelObject(platform::ObjectKind::Service), root(std::move(root)), key(std::move(key)),
        name(std::move(name)) {}
  const std::string root;
  const std::string key;
  const std::wstring name;
};

// The service object behind a manager-side service handle; null with ERROR_INVALID_HANDLE for
// anything else, a service status handle included.
std::shared_ptr<ServiceObject> LookupService(SC_HANDLE handle);
std::shared_ptr<ManagerObject> LookupManager(SC_HANDLE handle);

}  // namespace kv::scm
