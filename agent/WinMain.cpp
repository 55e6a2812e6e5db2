// Process entry: one run is either a command-line action or the service itself.
#include "agent/HeapConvention.h"
#include "agent/Service.h"
#include "framework/Trace.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
  g_hHeap = HeapCreate(0, 0x2000, 0);
  ResultCode code = 0;
  {
    Service service;
    if (service.ParseStandardArgs(lpCmdLine) == 0) {
      code = service.StartDispatcher();
      // The dispatcher returns once the stopped state is reported; the service main may still be
      // letting the relay's transports go.
      service.WaitForRunEnd();
    }
    if (g_hHeap != nullptr) {
      HeapDestroy(g_hHeap);
      g_hHeap = nullptr;
    }
    if (code == 0) code = service.status.dwWin32ExitCode;
    if (IsFailure(code)) KV_TRACE_FAILURE(L"wWinMain", code);
  }
  return static_cast<int>(code);
}
