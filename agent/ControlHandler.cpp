// The agent's answer to each control code, and to the console's control events.
#include "agent/ControlHandler.h"

#include "agent/Service.h"
#include "framework/Trace.h"

namespace {

constexpr DWORD kUserLogOn = 128;
constexpr DWORD kUserLogOff = 129;
constexpr DWORD kUserShutDown = 130;

void StopSequence(Service* service) {
  service->SetStatus(SERVICE_STOP_PENDING);
  service->bRunning = 0;
  service->pServiceCtl->ReportEvent(EVENTLOG_INFORMATION_TYPE, 108, nullptr, 0, 0);
  SetEvent(service->hStopEvent.load());
  // A start-up or logon command still waiting on the worker would hold the run loop. The relay's
  // transports are the run loop's to take down, once it has withdrawn pDispatch.
  service->EndCommandsInFlight();
}

// A task running on the worker denies the suspend.
DWORD SuspendQuery(Service* service, DWORD eventType) {
  if (eventType != PBT_APMQUERYSUSPEND && eventType != PBT_APMQUERYSUSPENDFAILED) return NO_ERROR;
  KV_TRACE(L"Agent receive the deny suspend Event.\n");
  if (IsFailure(service->IsHaveRunningTask())) return NO_ERROR;
  KV_TRACE(L"Agent deny suspend Event!\n");
  return ERROR_BUSY;
}

void LogOn(Service* service) {
  KV_TRACE(L"Agent Accept Logon Event!\n");
  service->OnLogOn();
}

void LogOff(Service* service) {
  KV_TRACE(L"Agent Accept Logout Event!\n");
  service->OnLogOut();
}

void SessionChange(Service* service, DWORD eventType) {
  if (eventType == WTS_SESSION_LOGON) {
    LogOn(service);
  } else if (eventType == WTS_SESSION_LOGOFF) {
    LogOff(service);
  } else {
    KV_TRACE(L"Agent Accept Event %d!\n", static_cast<int>(eventType));
  }
}

DWORD Act(Service* service, DWORD control, DWORD eventType) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      StopSequence(service);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      service->OnShutDown();
      StopSequence(service);
      return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT:
      return SuspendQuery(service, eventType);
    case SERVICE_CONTROL_SESSIONCHANGE:
      SessionChange(service, eventType);
      return NO_ERROR;
    case kUserLogOn:
      LogOn(service);
      return NO_ERROR;
    case kUserLogOff:
      LogOff(service);
      return NO_ERROR;
    case kUserShutDown:
      KV_TRACE(L"Agent Accept ShutDown Event!\n");
      service->OnShutDown();
      return NO_ERROR;
    default:
      // Pause and continue are outside the accepted set and land here too.
      service->pServiceCtl->ReportEvent(EVENTLOG_ERROR_TYPE, 106, nullptr, 0, 0);
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace

DWORD WINAPI Handler(DWORD dwControl, DWORD dwEventType, LPVOID, LPVOID) {
  Service* pService = g_pService;
  KV_TRACE(L"Agent->Handler: Enter (%lu)\n", dwControl);
  TbAssert(pService);
  if (pService == nullptr) return NO_ERROR;
  DWORD result = Act(pService, dwControl, dwEventType);
  // The state just reported: the service main thread may change the block once the lock is gone.
  DWORD reported = pService->ReportCurrentStatus();
  KV_TRACE(L"Agent->Handler: Leave, Updating status (%lu, %lu)\n",
           static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(pService->hServiceStatus)),
           reported);
  return result;
}

BOOL WINAPI ConsoleCtrlHandler(DWORD dwCtrlType) {
  if (dwCtrlType == CTRL_SHUTDOWN_EVENT) {
    KV_TRACE(L"Agent Ctrl ShutDown Event!\n");
    if (Service* service = g_pService) service->OnShutDown();
  }
  return FALSE;
}
