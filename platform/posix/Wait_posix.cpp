// POSIX host: waiting on a handle, and sleeping.
#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/Waitable.h"

namespace {

bool IsPseudoHandle(HANDLE handle) {
  return handle == GetCurrentProcess() || handle == GetCurrentThread();
}

}  // namespace

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  // The calling process and thread never end while they wait on themselves: the wait times out.
  if (IsPseudoHandle(hHandle)) {
    Sleep(dwMilliseconds);
    return WAIT_TIMEOUT;
  }
  auto object = kv::platform::LookupAnyHandle(hHandle);
  if (!object) return WAIT_FAILED;
  if (object->kind() != kv::platform::ObjectKind::Event &&
      object->kind() != kv::platform::ObjectKind::Process) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return std::static_pointer_cast<kv::platform::WaitableObject>(object)->Wait(dwMilliseconds);
}

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec remaining = {static_cast<time_t>(dwMilliseconds / 1000),
                        static_cast<long>(dwMilliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}
