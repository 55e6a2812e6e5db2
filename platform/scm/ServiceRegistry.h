// Internal to KvPlatform: the registry, one record file per service under the root.
#pragma once

#include <string>
#include <vector>

#include "platform/Win32.h"

namespace kv::scm {

// What the manager does when the service's process ends without reporting that it stopped.
struct FailureActions {
  DWORD resetPeriod = 0;  // seconds without a failure after which the count starts again
  std::wstring rebootMessage;
  std::wstring command;
  std::vector<SC_ACTION> actions;  // the Nth failure takes the Nth, the last one repeats
};

struct ServiceRecord {
  std::wstring name;  // as created; lookups ignore letter case
  std::wstring displayName;
  std::wstring imagePath;
  std::wstring description;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD startType = SERVICE_DEMAND_START;
  bool markedForDelete = false;
  // SERVICE_CONFIG_PRESHUTDOWN_INFO: kept and shown; Windows' default is three minutes.
  DWORD preshutdownTimeoutMs = 180000;
  // NAME=VALUE strings added to the manager's environment for this service's process.
  std::vector<std::wstring> environment;
  FailureActions failure;
};

// Each returns 0 or a Win32 error; a missing record is ERROR_SERVICE_DOES_NOT_EXIST.
DWORD ReadRecord(const std::string& root, const std::string& key, ServiceRecord* record);
// Replaces the record atomically: a crash leaves the old record or the new one.
DWORD WriteRecord(const std::string& root, const std::string& key, const ServiceRecord& record);
// Removes the record and the files of its last run.
DWORD RemoveRecord(const std::string& root, const std::string& key);
DWORD ListRecords(const std::string& root, std::vector<ServiceRecord>* records);

// A descriptor holding a shared lock on the service's open-handles file for one handle, or -1
// with the Win32 error in *error. The caller holds the registry lock.
int HoldServiceOpen(const std::string& root, const std::string& key, DWORD* error);
// True while any process holds a handle to the service.
bool IsServiceOpen(const std::string& root, const std::string& key);
// Under the registry lock: removes a record marked for delete once no handle to it is open and
// no monitor runs for it (the caller's own monitor excepted when leaving is true). True when
// the record is gone.
bool RemoveIfDeletionDue(const std::string& root, const std::string& key, bool monitorLeaving);

// Writes bytes to path through a temporary file and rename(); 0 or a Win32 error.
DWORD ReplaceFileAtomically(const std::string& path, const std::string& bytes);

// An exclusive flock on a file, created when missing; released by the destructor.
class FileLock {
 public:
  // Waits for the lock when wait is true; otherwise fails at once when someone holds it.
  FileLock(const std::string& path, bool wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // 0, or why the lock is not held (ERROR_BUSY when someone else holds it).
  DWORD error() const { return error_; }
  void Release();
  // Replaces the lock file's contents (the holder's process id, for people and tests).
  void WriteContents(const std::string& text);
  // True while path still names the locked file (not removed, nor replaced by another).
  bool StillAt(const std::string& path) const;

 private:
  int fd_ = -1;
  DWORD error_ = 0;
};

// True while some process holds the lock file's lock (a live service monitor).
bool IsLockHeld(const std::string& path);

}  // namespace kv::scm
