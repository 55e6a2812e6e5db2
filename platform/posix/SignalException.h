// Internal to the platform layer: how a crash signal is told in an EXCEPTION_RECORD. Besides the
// Windows exception code, every record made from a signal carries four parameters, so that the
// minidump writer can give readers the signal itself:
//   [0] for access violations and stack overflows 0 read, 1 write, 8 execute; else 0
//   [1] the fault address (si_addr); 0 for SIGABRT
//   [2] the signal number
//   [3] the signal's si_code
#pragma once

#include <signal.h>
#include <ucontext.h>

#include "platform/Win32.h"

namespace kv::platform {

constexpr DWORD kParameterAccess = 0;
constexpr DWORD kParameterFaultAddress = 1;
constexpr DWORD kParameterSignal = 2;
constexpr DWORD kParameterSignalCode = 3;
constexpr DWORD kSignalParameterCount = 4;

// Async-signal-safe: the record of a crash signal delivered with SA_SIGINFO.
void ExceptionRecordFromSignal(int signo, const siginfo_t& info, const ucontext_t& uc,
                               EXCEPTION_RECORD* record);

}  // namespace kv::platform
