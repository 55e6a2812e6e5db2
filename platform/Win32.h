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

// A stack overflow is dispatched on the overflowed thread, whose last pages are too few for the
// unhandled-exception filter (under Wine the filter is never reached); a vectored handler, called
// first, still runs. kvOnStackOverflow installs handler for every stack overflow on any thread,
// called on that thread before any frame handler: when it returns TRUE the process ends at once
// with the exception's code, as after a filter's EXCEPTION_EXECUTE_HANDLER; else the exception
// goes its way. False when it cannot be installed.
using KvStackOverflowHandler = BOOL (*)(EXCEPTION_POINTERS* pointers);
inline KvStackOverflowHandler kvStackOverflowHandler = nullptr;
inline LONG WINAPI KvStackOverflowTrap(EXCEPTION_POINTERS* pointers) {
  const DWORD code = pointers->ExceptionRecord->ExceptionCode;
  if (code == EXCEPTION_STACK_OVERFLOW && kvStackOverflowHandler(pointers))
    TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_CONTINUE_SEARCH;
}
inline bool kvOnStackOverflow(KvStackOverflowHandler handler) {
  kvStackOverflowHandler = handler;
  return AddVectoredExceptionHandler(0, KvStackOverflowTrap) != nullptr;
}
#else
#include "platform/posix/Win32Api.h"
#endif

// The tree's one rule for path separators. A path is cut at a backslash or a slash on either
// host, as Windows reads paths (the layer's own paths hold slashes only, so the rule cuts them
// where POSIX would); a path is joined with the host's own separator.
#if defined(_WIN32)
constexpr wchar_t kvPathSeparator = L'\\';
#else
constexpr wchar_t kvPathSeparator = L'/';
#endif
constexpr bool kvIsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
