// POSIX host: the Windows exception code and parameters of a crash signal.
#include "platform/posix/SignalException.h"

#include <string.h>

#include "platform/posix/AlternateSignalStack.h"

namespace kv::platform {
namespace {

// x86 page-fault error code bits, as the kernel leaves them in the signal frame.
constexpr greg_t kPageFaultTrap = 14;
constexpr greg_t kFaultWasWrite = 0x2;
constexpr greg_t kFaultWasFetch = 0x10;
// A push or call that overflows faults just below the stack pointer; a large frame, once the
// pointer has moved into the guard, faults above it. Memory that near the stack pointer is
// only ever missing because the stack ran out.
constexpr uintptr_t kNearStackPointerBytes = 64 * 1024;

bool IsStackOverflow(uintptr_t fault, uintptr_t sp) {
  uintptr_t distance = fault < sp ? sp - fault : fault - sp;
  return distance <= kNearStackPointerBytes || IsNearStackGuard(fault);
}

DWORD CodeOfFloatingPoint(int code) {
  switch (code) {
    case FPE_INTDIV:
      return EXCEPTION_INT_DIVIDE_BY_ZERO;
    case FPE_INTOVF:
      return EXCEPTION_INT_OVERFLOW;
    case FPE_FLTDIV:
      return EXCEPTION_FLT_DIVIDE_BY_ZERO;
    default:
      return EXCEPTION_FLT_INVALID_OPERATION;
  }
}

// The Windows exception that stands for the signal.
DWORD ExceptionCodeOf(int signo, const siginfo_t& info, const ucontext_t& uc) {
  uintptr_t fault = reinterpret_cast<uintptr_t>(info.si_addr);
  uintptr_t sp = static_cast<uintptr_t>(uc.uc_mcontext.gregs[REG_RSP]);
  switch (signo) {
    case SIGSEGV:
      return IsStackOverflow(fault, sp) ? EXCEPTION_STACK_OVERFLOW : EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
      return info.si_code == BUS_ADRERR ? EXCEPTION_IN_PAGE_ERROR : EXCEPTION_ACCESS_VIOLATION;
    case SIGFPE:
      return CodeOfFloatingPoint(info.si_code);
    case SIGILL:
      return info.si_code == ILL_PRVOPC ? EXCEPTION_PRIV_INSTRUCTION
                                        : EXCEPTION_ILLEGAL_INSTRUCTION;
    default:
      return STATUS_FATAL_APP_EXIT;
  }
}

// Windows' access-violation flag: 0 read, 1 write, 8 execute (a fetch from a page without it).
ULONG_PTR AccessOf(const ucontext_t& uc) {
  const greg_t* r = uc.uc_mcontext.gregs;
  if (r[REG_TRAPNO] != kPageFaultTrap) return 0;
  if ((r[REG_ERR] & kFaultWasFetch) != 0) return 8;
  return (r[REG_ERR] & kFaultWasWrite) != 0 ? 1 : 0;
}

}  // namespace

void ExceptionRecordFromSignal(int signo, const siginfo_t& info, const ucontext_t& uc,
                               EXCEPTION_RECORD* record) {
  memset(record, 0, sizeof(*record));
  record->ExceptionCode = ExceptionCodeOf(signo, info, uc);
  // Only the hardware faults could be continued on Windows; an abort never returns.
  record->ExceptionFlags = signo == SIGABRT ? EXCEPTION_NONCONTINUABLE : 0;
  record->ExceptionAddress = reinterpret_cast<void*>(uc.uc_mcontext.gregs[REG_RIP]);
  record->NumberParameters = kSignalParameterCount;
  bool memoryFault = record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
                     record->ExceptionCode == EXCEPTION_STACK_OVERFLOW ||
                     record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR;
  record->ExceptionInformation[kParameterAccess] = memoryFault ? AccessOf(uc) : 0;
  record->ExceptionInformation[kParameterFaultAddress] =
      signo == SIGABRT ? 0 : reinterpret_cast<ULONG_PTR>(info.si_addr);
  record->ExceptionInformation[kParameterSignal] = static_cast<ULONG_PTR>(signo);
  record->ExceptionInformation[kParameterSignalCode] =
      static_cast<ULONG_PTR>(static_cast<LONG_PTR>(info.si_code));
}

}  // namespace kv::platform
