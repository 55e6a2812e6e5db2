// POSIX host: the unhandled-exception filter. The crash signals of every thread run one handler
// on the thread's alternate stack; it turns the signal into EXCEPTION_POINTERS, calls the filter
// once and then does what the filter's answer means on Windows.
//
// Threads that others start (std::thread in a module) have no alternate stack unless they call
// KvPlatformPrepareThreadForCrash, so a stack overflow there kills the process with SIGSEGV
// before any filter can run; their other crashes reach the filter as usual.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/posix/AlternateSignalStack.h"
#include "platform/posix/ExitStatus.h"
#include "platform/posix/SignalContext.h"
#include "platform/posix/SignalException.h"

namespace kv::platform {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> installedFilter{nullptr};
std::once_flag handlersInstalled;
// The thread whose crash is being handled; 0 while none is.
std::atomic<long> crashingThread{0};

// Only one crash is ever handled, so the pointers handed to the filter live here rather than on
// an alternate stack that may be small.
EXCEPTION_RECORD crashRecord;
CONTEXT crashContext;
EXCEPTION_POINTERS crashPointers;

[[noreturn]] void EndProcess(DWORD exceptionCode) {
  // As Windows ends the process with the exception code, the exit status stands for it; _exit
  // leaves no core and runs no exit handlers.
  _exit(ExitStatusFromResult(exceptionCode));
}

// Also straight to the kernel: a sanitizer that wraps sigaction would otherwise keep its own
// handler in place and turn the signal into an exit.
void RestoreDefault(int signo) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } kernelAction = {SIG_DFL, 0, nullptr, 0};
  syscall(SYS_rt_sigaction, signo, &kernelAction, nullptr, sizeof(kernelAction.mask));
}

[[noreturn]] void RaiseAgain(int signo) {
  uint64_t unblock = uint64_t{1} << (signo - 1);
  syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &unblock, nullptr, sizeof(unblock));
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signo);
  _exit(128 + signo);  // only if the signal could not end the process
}

void OnCrashSignal(int signo, siginfo_t* info, void* raw) {
  const ucontext_t& uc = *static_cast<const ucontext_t*>(raw);
  long self = syscall(SYS_gettid);
  long idle = 0;
  if (!crashingThread.compare_exchange_strong(idle, self)) {
    // A crash while the filter runs, on this thread or another: never the filter again.
    EXCEPTION_RECORD nested;
    ExceptionRecordFromSignal(signo, *info, uc, &nested);
    EndProcess(nested.ExceptionCode);
  }
  LONG disposition = EXCEPTION_CONTINUE_SEARCH;
  LPTOP_LEVEL_EXCEPTION_FILTER filter = installedFilter.load();
  if (filter != nullptr) {
    ExceptionRecordFromSignal(signo, *info, uc, &crashRecord);
    ContextFromUcontext(uc, &crashContext);
    crashPointers.ExceptionRecord = &crashRecord;
    crashPointers.ContextRecord = &crashContext;
    disposition = filter(&crashPointers);
  }
  if (disposition == EXCEPTION_EXECUTE_HANDLER) EndProcess(crashRecord.ExceptionCode);

  // The system's own handling: the default action, so a core dump and death by the signal.
  // A fault from the processor comes again when the instruction is retried on return; an
  // abort or a signal sent by someone would not, so it is raised again. SA_NODEFER keeps it
  // unblocked here, so it acts at once.
  RestoreDefault(signo);
  bool retriedFault = info->si_code > 0 && signo != SIGABRT;
  if (!retriedFault) RaiseAgain(signo);
}

void InstallHandlers() {
  KvPlatformPrepareThreadForCrash();
  struct sigaction action = {};
  action.sa_sigaction = OnCrashSignal;
  // SA_NODEFER: a second fault on the same thread enters the handler and ends the process
  // instead of being forced to the default action by the kernel.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signo : kCrashSignals) sigaction(signo, &action, nullptr);
}

}  // namespace
}  // namespace kv::platform

// The first call installs the signal handlers and prepares the calling thread (during static
// initialisation that is the main thread); a null filter leaves the signals' default handling.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(
    LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter) {
  using namespace kv::platform;
  std::call_once(handlersInstalled, InstallHandlers);
  return installedFilter.exchange(lpTopLevelExceptionFilter);
}
