// POSIX host: process and thread identity, and process handles on pidfds.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/PlatformMemory.h"
#include "platform/posix/Waitable.h"

namespace kv::platform {
namespace {

// Poll takes an int timeout; longer waits go in slices.
constexpr DWORD kLongestPollSlice = 1u << 30;

class ProcessObject : public WaitableObject {
 public:
  ProcessObject(int pidfd, DWORD pid)
      : WaitableObject(ObjectKind::Process), pidfd_(pidfd), pid_(pid) {}
  ~ProcessObject() override { close(pidfd_); }

  DWORD pid() const { return pid_; }

  // A pidfd turns readable once the process has exited, zombie or reaped.
  DWORD Wait(DWORD milliseconds) override {
    for (;;) {
      DWORD slice = milliseconds == INFINITE
                        ? kLongestPollSlice
                        : (milliseconds < kLongestPollSlice ? milliseconds : kLongestPollSlice);
      pollfd entry = {pidfd_, POLLIN, 0};
      int ready = poll(&entry, 1, milliseconds == INFINITE ? -1 : static_cast<int>(slice));
      if (ready > 0) return WAIT_OBJECT_0;
      if (ready < 0 && errno != EINTR) {
        SetLastErrorFromErrno();
        return WAIT_FAILED;
      }
      // An interrupted poll starts its slice again: a wait may run long, never short.
      if (ready == 0 && milliseconds != INFINITE) {
        milliseconds -= slice;
        if (milliseconds == 0) return WAIT_TIMEOUT;
      }
    }
  }

 private:
  const int pidfd_;
  const DWORD pid_;
};

}  // namespace
}  // namespace kv::platform

using kv::platform::Lookup;
using kv::platform::ObjectKind;
using kv::platform::ProcessObject;

namespace {

// Both are system calls each time, and every log line asks for both: kept, and forgotten in a
// forked child, whose one thread is new.
std::atomic<pid_t> g_processId{0};
thread_local pid_t t_threadId = 0;

void ForgetIdsInChild() {
  g_processId.store(0);
  t_threadId = 0;
}

void ForgetIdsOnFork() {
  static const int registered = pthread_atfork(nullptr, nullptr, ForgetIdsInChild);
  (void)registered;
}

}  // namespace

DWORD GetCurrentProcessId(void) {
  pid_t pid = g_processId.load(std::memory_order_relaxed);
  if (pid == 0) {
    ForgetIdsOnFork();
    pid = getpid();
    g_processId.store(pid, std::memory_order_relaxed);
  }
  return static_cast<DWORD>(pid);
}

DWORD GetCurrentThreadId(void) {
  if (t_threadId == 0) {
    ForgetIdsOnFork();
    t_threadId = gettid();
  }
  return static_cast<DWORD>(t_threadId);
}

HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

HANDLE GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

// The access mask is not checked: a pidfd grants waiting and nothing else here.
HANDLE OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
  // Pid 0 and pids that do not exist are ERROR_INVALID_PARAMETER on Windows.
  if (dwProcessId == 0 || dwProcessId > INT32_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(dwProcessId), 0u));
  if (pidfd < 0) {
    if (errno == ESRCH) {
      SetLastError(ERROR_INVALID_PARAMETER);
    } else {
      kv::platform::SetLastErrorFromErrno();
    }
    return nullptr;
  }
  auto process = kv::platform::MakeObject<ProcessObject>(pidfd, dwProcessId);
  if (!process) close(pidfd);
  return kv::platform::InsertHandle(std::move(process));
}

DWORD GetProcessId(HANDLE process) {
  if (process == GetCurrentProcess()) return GetCurrentProcessId();
  auto object = Lookup<ProcessObject>(process, ObjectKind::Process);
  return object ? object->pid() : 0;
}
