// POSIX host: console control events from signals. The signal handler only writes the signal
// number to a pipe; a thread of the layer's own reads it and runs the handler routines, so they
// may do anything a Windows handler routine may.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "platform/posix/AlternateSignalStack.h"
#include "platform/posix/ErrorMapping.h"
#include "platform/posix/PlatformMemory.h"

namespace kv::platform {
namespace {

constexpr int kControlSignals[] = {SIGINT, SIGHUP, SIGTERM};

using HandlerList = std::vector<PHANDLER_ROUTINE, MallocAllocator<PHANDLER_ROUTINE>>;

struct ConsoleControl {
  std::mutex mutex;
  HandlerList handlers;  // oldest first
  bool ignoreCtrlC = false;
  bool installed = false;
};

ConsoleControl& TheConsoleControl() {
  alignas(ConsoleControl) static unsigned char storage[sizeof(ConsoleControl)];
  static ConsoleControl* control = new (storage) ConsoleControl();
  return *control;
}

std::atomic<int> signalPipeWrite{-1};

void OnControlSignal(int signalNumber) {
  int savedErrno = errno;
  unsigned char number = static_cast<unsigned char>(signalNumber);
  // A full pipe drops the signal: one waiting is as good as several.
  ssize_t ignored = write(signalPipeWrite.load(std::memory_order_relaxed), &number, 1);
  (void)ignored;
  errno = savedErrno;
}

DWORD ControlEventOf(int signalNumber) {
  switch (signalNumber) {
    case SIGINT:
      return CTRL_C_EVENT;
    case SIGHUP:
      return CTRL_CLOSE_EVENT;
    default:
      return CTRL_SHUTDOWN_EVENT;
  }
}

// The default handler of Windows ends the process; here it ends by the signal itself, so that
// the parent sees how it died.
[[noreturn]] void EndBySignal(int signalNumber) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(signalNumber, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signalNumber);
  _exit(128 + signalNumber);
}

void Dispatch(int signalNumber) {
  DWORD event = ControlEventOf(signalNumber);
  HandlerList handlers;
  {
    ConsoleControl& control = TheConsoleControl();
    std::lock_guard<std::mutex> lock(control.mutex);
    if (event == CTRL_C_EVENT && control.ignoreCtrlC) return;
    handlers = control.handlers;
  }
  // Newest first; a handler that returns TRUE ends the search, as on Windows.
  for (auto handler = handlers.rbegin(); handler != handlers.rend(); ++handler) {
    if ((*handler)(event)) return;
  }
  EndBySignal(signalNumber);
}

void* ControlThread(void* readEnd) {
  KvPlatformPrepareThreadForCrash();
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(readEnd));
  for (;;) {
    unsigned char number = 0;
    ssize_t count = read(fd, &number, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return nullptr;
    Dispatch(number);
  }
}

// Called with the control's lock held, once.
DWORD Install() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Win32ErrorFromErrno(errno);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  signalPipeWrite.store(fds[1]);

  // The thread starts with the control signals blocked, so that their handler never runs on it.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int signalNumber : kControlSignals) sigaddset(&blocked, signalNumber);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int failure = pthread_create(&thread, &attributes, ControlThread,
                               reinterpret_cast<void*>(static_cast<intptr_t>(fds[0])));
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failure != 0) {
    close(fds[0]);
    close(fds[1]);
    signalPipeWrite.store(-1);
    return Win32ErrorFromErrno(failure);
  }

  struct sigaction action = {};
  action.sa_handler = OnControlSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : kControlSignals) sigaction(signalNumber, &action, nullptr);
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace kv::platform

// A null routine sets (TRUE) or clears (FALSE) the process's ignoring of CTRL_C_EVENT only.
// Removing a routine that was never added fails with ERROR_INVALID_PARAMETER.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
  kv::platform::ConsoleControl& control = kv::platform::TheConsoleControl();
  std::lock_guard<std::mutex> lock(control.mutex);
  if (!Add && HandlerRoutine) {
    auto& handlers = control.handlers;
    auto newest = std::find(handlers.rbegin(), handlers.rend(), HandlerRoutine);
    if (newest == handlers.rend()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    handlers.erase(std::next(newest).base());
    return TRUE;
  }
  if (Add && !control.installed) {
    DWORD error = kv::platform::Install();
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return FALSE;
    }
    control.installed = true;
  }
  if (!HandlerRoutine) {
    control.ignoreCtrlC = Add != FALSE;
    return TRUE;
  }
  try {
    control.handlers.push_back(HandlerRoutine);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}
