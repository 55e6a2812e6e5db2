// The service object's names and initial status, its release, and the run's end signal.
#include "agent/Service.h"

// Sets up the service object as stopped, hands it to the control dispatcher and releases its
// service component at the end. The system's callbacks are given no object, so they reach it
// through this pointer.
Service* g_pService = nullptr;

Service::Service()
    : szServiceName{},
      szDisplayName{},
      szDescription{},
      hServiceStatus(nullptr),
      bRunning(0),
      hStopEvent(nullptr),
      pDispatch(nullptr),
      pServiceCtl(nullptr),
      status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0},
      bLoggedOnSent(0) {
  wcsncpy_s(szServiceName, 64, L"KvAgent", _TRUNCATE);
  wcsncpy_s(szDisplayName, 64, L"Velmora Agent", _TRUNCATE);
  wcsncpy_s(szDescription, 512, L"Velmora Agent", _TRUNCATE);
}

Service::~Service() {
  ReleaseRelay();
  if (runEnded_ != nullptr) CloseHandle(runEnded_);
  if (pServiceCtl != nullptr) {
    pServiceCtl->Release();
    pServiceCtl = nullptr;
  }
}

void Service::BeginRun() {
  if (runEnded_ != nullptr) ResetEvent(runEnded_);
}

void Service::EndRun() {
  if (runEnded_ != nullptr) SetEvent(runEnded_);
}

void Service::WaitForRunEnd() {
  if (runEnded_ != nullptr) WaitForSingleObject(runEnded_, INFINITE);
}
