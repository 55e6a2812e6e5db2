// The exception stream of a Linux dump: readers take the code for the signal number and the
// flags for si_code, and the address for the fault address. A record made from a signal by the
// platform layer carries all three; for any other record the signal is told from the code.
#include <signal.h>

#include "platform/dbghelp/DumpStreams.h"
#include "platform/posix/SignalException.h"

namespace kv::dbghelp {
namespace {

struct SignalOf {
  DWORD exceptionCode;
  int signo;
  int code;
};

constexpr SignalOf kSignals[] = {
    {EXCEPTION_ACCESS_VIOLATION, SIGSEGV, SEGV_MAPERR},
    {EXCEPTION_STACK_OVERFLOW, SIGSEGV, SEGV_MAPERR},
    {EXCEPTION_IN_PAGE_ERROR, SIGBUS, BUS_ADRERR},
    {EXCEPTION_DATATYPE_MISALIGNMENT, SIGBUS, BUS_ADRALN},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, SIGFPE, FPE_INTDIV},
    {EXCEPTION_INT_OVERFLOW, SIGFPE, FPE_INTOVF},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, SIGFPE, FPE_FLTDIV},
    {EXCEPTION_FLT_INVALID_OPERATION, SIGFPE, FPE_FLTINV},
    {EXCEPTION_ILLEGAL_INSTRUCTION, SIGILL, ILL_ILLOPC},
    {EXCEPTION_PRIV_INSTRUCTION, SIGILL, ILL_PRVOPC},
    {EXCEPTION_BREAKPOINT, SIGTRAP, TRAP_BRKPT},
    {STATUS_FATAL_APP_EXIT, SIGABRT, SI_TKILL},
};

bool IsFromSignal(const EXCEPTION_RECORD& record) {
  using namespace kv::platform;
  if (record.NumberParameters < kSignalParameterCount) return false;
  ULONG_PTR signo = record.ExceptionInformation[kParameterSignal];
  return signo > 0 && signo < 65;
}

}  // namespace

Location WriteException(DumpWriter& writer, DWORD threadId, const EXCEPTION_RECORD& record,
                        Location context) {
  using namespace kv::platform;
  ExceptionStreamRecord stream = {};
  stream.threadId = threadId;
  stream.context = context;
  ExceptionRecord& out = stream.exception;
  out.address = reinterpret_cast<uint64_t>(record.ExceptionAddress);
  if (IsFromSignal(record)) {
    out.code = static_cast<uint32_t>(record.ExceptionInformation[kParameterSignal]);
    out.flags = static_cast<uint32_t>(record.ExceptionInformation[kParameterSignalCode]);
    if (out.code != SIGABRT) out.address = record.ExceptionInformation[kParameterFaultAddress];
  } else {
    out.code = SIGSEGV;
    out.flags = SEGV_MAPERR;
    for (const SignalOf& entry : kSignals) {
      if (entry.exceptionCode == record.ExceptionCode) {
        out.code = static_cast<uint32_t>(entry.signo);
        out.flags = static_cast<uint32_t>(entry.code);
      }
    }
  }
  DWORD count = record.NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS
                    ? record.NumberParameters
                    : EXCEPTION_MAXIMUM_PARAMETERS;
  out.parameterCount = count;
  for (DWORD i = 0; i < count; ++i) out.parameters[i] = record.ExceptionInformation[i];
  return writer.Append(&stream, sizeof(stream));
}

}  // namespace kv::dbghelp
