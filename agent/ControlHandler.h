// The control handler the dispatcher calls for every control, and the console control handler.
#pragma once

#include "platform/Win32.h"

DWORD WINAPI Handler(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);
BOOL WINAPI ConsoleCtrlHandler(DWORD dwCtrlType);
