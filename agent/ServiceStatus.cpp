// Every change of the service's state goes through SetStatus.
#include <atomic>

#include "agent/Service.h"
#include "framework/Trace.h"

namespace {

// Keeps the service's status record and reports it to the service control manager. SetStatus and
// ReportCurrentStatus hold statusLock_ across the report, so reports leave in the order the record
// changed; SetExitCode only stores a code, which goes out with the next report.
constexpr DWORD kAcceptedWhileUp = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                   SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE;

// Shared by all pending states; each use takes the value and moves it on in one step.
std::atomic<DWORD> g_dwCheckPoint{1};

DWORD HandleValue(SERVICE_STATUS_HANDLE handle) {
  return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace

void Service::SetStatus(DWORD state) {
  KV_TRACE(L"Agent->SetStatus: (%lu, %lu)\n", HandleValue(hServiceStatus), state);
  std::lock_guard<std::mutex> hold(statusLock_);
  status.dwCurrentState = state;
  if (state == SERVICE_START_PENDING) {
    status.dwControlsAccepted = 0;
    status.dwCheckPoint = g_dwCheckPoint.fetch_add(1);
  } else {
    status.dwControlsAccepted = kAcceptedWhileUp;
    // Running and stopped report 0. Other states past the start take the next counter value: if
    // the start took 1, the next pending report carries 2.
    status.dwCheckPoint =
        (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_dwCheckPoint.fetch_add(1);
  }
  SetServiceStatus(hServiceStatus, &status);
}

DWORD Service::ReportCurrentStatus() {
  std::lock_guard<std::mutex> hold(statusLock_);
  SetServiceStatus(hServiceStatus, &status);
  return status.dwCurrentState;
}

void Service::SetExitCode(ResultCode code) {
  std::lock_guard<std::mutex> hold(statusLock_);
  status.dwWin32ExitCode = code;
}

BOOL Service::Initialize() {
  SetStatus(SERVICE_START_PENDING);
  // Locked only after SetStatus has returned, since SetStatus takes the same non-recursive mutex.
  std::lock_guard<std::mutex> hold(statusLock_);
  status.dwWin32ExitCode = 0;
  status.dwCheckPoint = 0;
  status.dwWaitHint = 0;
  return TRUE;
}
