// POSIX host: the manager's part in the host coming up and going down (`sc boot`,
// `sc shutdown`).
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/scm/MonitorClient.h"
#include "platform/scm/ScmPaths.h"
#include "platform/scm/ServiceManagerExtensions.h"
#include "platform/scm/ServiceName.h"
#include "platform/scm/ServiceRegistry.h"

namespace kv::scm {
namespace {

// Shutdown takes a snapshot of the services whose monitors hold their locks, sends the shutdown
// control to those that accept it, and waits within the caller's budget for them to stop. The
// rest, and those still running after that, are ended through their monitors, and outcomes are
// reported once the monitors have had time to leave. Boot first removes the failures file of every
// record, then starts the auto-start services one after another in key order.
constexpr int kPollMs = 20;
// After the budget, how long the ended services' monitors get to record the end and leave.
constexpr int kLeavePatienceMs = 10000;

std::vector<ServiceRecord> SortedRecords(const std::string& root) {
  std::vector<ServiceRecord> records;
  ListRecords(root, &records);
  std::sort(records.begin(), records.end(), [](const ServiceRecord& a, const ServiceRecord& b) {
    return ServiceKey(a.name) < ServiceKey(b.name);
  });
  return records;
}

struct Running {
  std::wstring name;
  RunPaths paths;
  DWORD type;
  bool acceptsShutdown;
  // Stays 0 for a service that stopped within the budget; otherwise the Win32 error handed to
  // report.
  DWORD outcome = 0;
};

bool Stopped(const Running& service) {
  // A free lock means the monitor has gone, which counts as stopped; a status that cannot be read
  // counts as not stopped, so the wait goes on.
  if (!IsLockHeld(service.paths.lock)) return true;
  SERVICE_STATUS status{};
  return CurrentStatus(service.paths, service.type, &status) == 0 &&
         status.dwCurrentState == SERVICE_STOPPED;
}

void End(const Running& service) {
  MonitorRequest end{kProtocolMagic, kRequestEnd, 0, 0};
  MonitorReply ignored{};
  // The reply and any error are dropped; KvShutdownServices watches the lock to see the monitor
  // go.
  AskMonitor(service.paths, end, &ignored);
}

// Every service with a live monitor; one that waits to be restarted gives that up at once.
std::vector<Running> RunningServices(const std::string& root) {
  std::vector<Running> running;
  for (const ServiceRecord& record : SortedRecords(root)) {
    Running service{record.name, RunPathsFor(root, ServiceKey(record.name)), record.type, false};
    if (!IsLockHeld(service.paths.lock)) continue;
    SERVICE_STATUS status{};
    if (CurrentStatus(service.paths, record.type, &status) != 0) continue;
    if (status.dwCurrentState == SERVICE_STOPPED) {
      End(service);
      continue;
    }
    // ControlRefusal turns down controls in the pending states, so a service in one of them is
    // ended without being asked first.
    service.acceptsShutdown = status.dwCurrentState != SERVICE_START_PENDING &&
                              status.dwCurrentState != SERVICE_STOP_PENDING &&
                              (status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
    running.push_back(service);
  }
  return running;
}

bool WaitUntil(DWORD milliseconds, const std::vector<Running>& services,
               bool (*done)(const Running&)) {
  // The services are looked at before the time, so a budget of 0 still gets one look. With 50 ms
  // the looks come at 0, 20, 40 and 60, not counting what the checks themselves take.
  for (DWORD waited = 0;; waited += kPollMs) {
    if (std::all_of(services.begin(), services.end(), done)) return true;
    if (waited >= milliseconds) return false;
    usleep(kPollMs * 1000);
  }
}

bool Left(const Running& service) { return !IsLockHeld(service.paths.lock); }

}  // namespace
}  // namespace kv::scm

using namespace kv::scm;

BOOL KvShutdownServices(DWORD timeoutMs, KV_SERVICE_OUTCOME report, LPVOID context) {
  DWORD error = 0;
  std::string root = ManagerRootPath(&error);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  std::vector<Running> services = RunningServices(root);
  // All at once, each on a thread of its own: one slow handler must not hold back the others.
  std::vector<Running*> notified;
  std::vector<std::thread> senders;
  for (Running& service : services) {
    if (!service.acceptsShutdown) continue;
    notified.push_back(&service);
    // The thread holds a reference into services, so that vector must not grow until the senders
    // are joined.
    senders.emplace_back([&service] {
      MonitorRequest request{kProtocolMagic, kRequestControl, SERVICE_CONTROL_SHUTDOWN, 0};
      MonitorReply reply{};
      AskMonitor(service.paths, request, &reply);
    });
  }
  std::vector<Running> waitedFor;
  for (Running* service : notified) waitedFor.push_back(*service);
  WaitUntil(timeoutMs, waitedFor, Stopped);
  for (Running& service : services) {
    if (!service.acceptsShutdown) {
      service.outcome = ERROR_INVALID_SERVICE_CONTROL;
    } else if (!Stopped(service)) {
      service.outcome = ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // The end request goes out before the joins, because a sender may still be blocked in
    // AskMonitor on a slow handler; joining first would let that handler stretch the shutdown past
    // its budget.
    if (service.outcome != 0) End(service);
  }
  for (std::thread& sender : senders) sender.join();
  WaitUntil(kLeavePatienceMs, services, Left);
  if (report != nullptr) {
    for (const Running& service : services) report(service.name.c_str(), service.outcome, context);
  }
  return TRUE;
}

BOOL KvBootServices(KV_SERVICE_OUTCOME report, LPVOID context) {
  DWORD error = 0;
  std::string root = ManagerRootPath(&error);
  SC_HANDLE manager = error == 0 ? OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT) : nullptr;
  if (manager == nullptr) {
    if (error != 0) SetLastError(error);
    return FALSE;
  }
  std::vector<ServiceRecord> records = SortedRecords(root);
  for (const ServiceRecord& record : records)
    unlink(RunPathsFor(root, ServiceKey(record.name)).failures.c_str());
  for (const ServiceRecord& record : records) {
    if (record.startType != SERVICE_AUTO_START || record.markedForDelete) continue;
    SC_HANDLE service = OpenServiceW(manager, record.name.c_str(), SERVICE_START);
    DWORD outcome = 0;
    // The error is read before the handle is closed, since closing could replace the thread's last
    // error.
    if (service == nullptr || !StartServiceW(service, 0, nullptr)) outcome = GetLastError();
    if (service != nullptr) CloseServiceHandle(service);
    if (report != nullptr) report(record.name.c_str(), outcome, context);
  }
  CloseServiceHandle(manager);
  // TRUE says only that the pass was made; a failed start reaches the caller through report alone.
  return TRUE;
}
