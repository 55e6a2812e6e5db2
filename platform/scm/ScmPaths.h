// Internal to KvPlatform: where the manager keeps things under its root.
#pragma once

#include <string>

#include "platform/Win32.h"

namespace kv::scm {

// ManagerRoot() as a UTF-8 path.
std::string ManagerRootPath(DWORD* error);

// root/services/KEY.svc: the registry record.
std::string RecordPath(const std::string& root, const std::string& key);
std::string ServicesDir(const std::string& root);
// root/services/KEY.open: every open handle to the service holds a shared lock on it.
std::string OpenHandlesPath(const std::string& root, const std::string& key);
// root/environment: KEY=VALUE lines the manager adds to every service's environment.
std::string ManagerEnvironmentPath(const std::string& root);
// root/registry.lock: held while the registry changes.
std::string RegistryLockPath(const std::string& root);

// root/run/KEY.*: one service's run: the monitor's liveness lock, its control socket, the final
// status of the last run, the status history of the last run (and its older part, moved aside
// at the cap), the service's output, and the failure count that the failure actions go by.
struct RunPaths {
  std::string lock, socket, status, history, output, failures, olderHistory;
};
std::string RunDir(const std::string& root);
RunPaths RunPathsFor(const std::string& root, const std::string& key);

// Creates the directory (mode 0700) when missing; 0 or a Win32 error.
DWORD EnsurePrivateDirectory(const std::string& path);

}  // namespace kv::scm
