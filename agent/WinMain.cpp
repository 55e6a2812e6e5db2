// Process entry: one run is either a command-line action or the service itself.
#include "agent/ConsoleLine.h"
#include "agent/HeapConvention.h"
#include "agent/Service.h"
#include "framework/Trace.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
  // Before any module is loaded: a module missing beside the executable must not be found in the
  // current directory or on PATH, where anyone may have left a library of the same name.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  g_hHeap = HeapCreate(0, 0x2000, 0);
  ResultCode code = 0;
  bool dispatcherFailed = false;
  {
    Service service;
    if (service.ParseStandardArgs(lpCmdLine) == 0) {
      code = service.StartDispatcher();
      dispatcherFailed = IsFailure(code);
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
  // The dispatcher fails when no service manager started this run: someone ran it by hand.
  if (dispatcherFailed) WriteServiceEntryLine(lpCmdLine != nullptr ? lpCmdLine : L"", code);
  return static_cast<int>(code);
}
