// Windows: console control events set one event that WaitForSignal waits on.
#include <windows.h>
#include <stdlib.h>

#include <string>

#include "tools/common/ToolHost.h"

namespace kv::tools {
namespace {

HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD) {
  SetEvent(g_stop);
  return TRUE;
}

}  // namespace

void CatchSignals() {
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop != nullptr) SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool WaitForSignal(int timeoutMs, Signal* signal) {
  if (g_stop == nullptr) {
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return false;
  }
  if (WaitForSingleObject(g_stop, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) !=
      WAIT_OBJECT_0) {
    return false;
  }
  *signal = Signal::Stop;
  return true;
}

// The C runtime keeps its own copy of the environment, so getenv sees only what _putenv set.
void SetEnvironment(const char* name, const char* value) {
  std::string assignment = std::string(name) + "=" + value;
  _putenv(assignment.c_str());
}

void AllowManyConnections() {}

}  // namespace kv::tools
