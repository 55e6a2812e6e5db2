// The one door to the Win32 API for the agent, the framework, the crash handler and the
// components: the real <windows.h> on Windows, our own POSIX layer everywhere else.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <dbghelp.h>
#include <sddl.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
// The component interfaces have operations with these names; keep the A/W macros off them.
#undef ReportEvent
#undef OpenEventLog

// Separator that the executable's directory is cut at and joined with.
constexpr wchar_t kvPathSeparator = L'\\';
#else
#include "platform/posix/Win32Api.h"
#endif
