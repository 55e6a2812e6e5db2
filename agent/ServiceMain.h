// The service main function that the dispatcher runs on a thread of its own.
#pragma once

#include "platform/Win32.h"

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
