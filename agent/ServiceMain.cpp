// The service main: registers the handler, starts the run and reports its end.
#include "agent/ServiceMain.h"

#include "agent/ControlHandler.h"
#include "agent/Service.h"
#include "framework/Trace.h"

namespace {

void RunService(Service* service) {
  KV_TRACE(L"Agent->ServiceMain: Entering\n");
  service->status.dwCurrentState = SERVICE_START_PENDING;
  service->hServiceStatus = RegisterServiceCtrlHandlerExW(service->szServiceName, Handler, nullptr);
  if (service->hServiceStatus == nullptr) {
    service->pServiceCtl->ReportEvent(EVENTLOG_ERROR_TYPE, 103, nullptr, 0, 0);
    return;
  }
  if (!SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE)) {
    KV_TRACE(L"Agent->SetConsoleCtrlHandler Error=%d\n", static_cast<int>(GetLastError()));
  }
  if (service->Initialize()) service->SetExitCode(service->Run());
  KV_TRACE(L"Agent->ServiceMain: Leaving\n");
  service->SetStatus(SERVICE_STOPPED);
  // The dispatcher may return from here on; the entry function waits for EndRun.
  service->ReleaseRelay();
}

}  // namespace

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  Service* service = g_pService;
  service->BeginRun();
  RunService(service);
  service->EndRun();
}
