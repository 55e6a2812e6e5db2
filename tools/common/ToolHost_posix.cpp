// POSIX: the signals are blocked in every thread and taken by sigtimedwait.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <initializer_list>

#include "tools/common/ToolHost.h"

namespace kv::tools {
namespace {

// Blocks one set of signals in the calling thread, and so in threads it starts later, leaving them
// pending until WaitForSignal takes one; both sides must use this same set, as an unblocked signal
// would act at once.
sigset_t Caught() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, signal);
  return signals;
}

}  // namespace

void CatchSignals() {
  sigset_t signals = Caught();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool WaitForSignal(int timeoutMs, Signal* signal) {
  sigset_t signals = Caught();
  int taken = 0;
  if (timeoutMs < 0) {
    if (sigwait(&signals, &taken) != 0) return false;
  } else {
    // Splits milliseconds for timespec: 2500 becomes 2 s and 500000000 ns. Zero only polls.
    timespec slice = {timeoutMs / 1000, (timeoutMs % 1000) * 1000L * 1000L};
    taken = sigtimedwait(&signals, nullptr, &slice);
    if (taken <= 0) return false;
  }
  *signal = taken == SIGUSR1 ? Signal::TaskOn : taken == SIGUSR2 ? Signal::TaskOff : Signal::Stop;
  return true;
}

void SetEnvironment(const char* name, const char* value) { setenv(name, value, 1); }

void AllowManyConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kv::tools
