// POSIX host: event objects, manual- and auto-reset.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/posix/PlatformMemory.h"
#include "platform/posix/Waitable.h"

namespace kv::platform {
namespace {

// Builds Win32 events from a mutex, a condition variable and one flag. SetEvent and ResetEvent
// find the object by its handle and change the flag; Wait sleeps until the flag is true or time
// runs out. A manual-reset event stays signalled until Reset, an auto-reset one until a wait
// succeeds.
class EventObject : public WaitableObject {
 public:
  EventObject(bool manualReset, bool signalled)
      : WaitableObject(ObjectKind::Event), manualReset_(manualReset), signalled_(signalled) {}

  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signalled_ = true;
    }
    // One wake is enough for auto-reset, since the first wait to succeed uses up the signal.
    if (manualReset_) {
      changed_.notify_all();
    } else {
      changed_.notify_one();
    }
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }

  DWORD Wait(DWORD milliseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    auto isSignalled = [this] { return signalled_; };
    // As a plain count, INFINITE (0xFFFFFFFF) would time out after about 49.7 days; 0 only tests
    // the flag.
    if (milliseconds == INFINITE) {
      changed_.wait(lock, isSignalled);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), isSignalled)) {
      return WAIT_TIMEOUT;
    }
    // Cleared under the lock that saw it true, so two waits never share one signal; two Set calls
    // before a wait release just one.
    if (!manualReset_) signalled_ = false;
    return WAIT_OBJECT_0;
  }

 private:
  const bool manualReset_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_;
};

}  // namespace
}  // namespace kv::platform

using kv::platform::EventObject;
using kv::platform::Lookup;
using kv::platform::ObjectKind;

// Named events would be shared between processes on Windows; this host has no such namespace,
// so a name fails with ERROR_NOT_SUPPORTED. An empty name is no name, as on Windows.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  if (lpName != nullptr && lpName[0] != L'\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HANDLE handle = kv::platform::InsertHandle(
      kv::platform::MakeObject<EventObject>(bManualReset != FALSE, bInitialState != FALSE));
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL SetEvent(HANDLE hEvent) {
  // The shared pointer keeps the event alive through Set even if another thread closes the handle.
  auto event = Lookup<EventObject>(hEvent, ObjectKind::Event);
  if (!event) return FALSE;
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto event = Lookup<EventObject>(hEvent, ObjectKind::Event);
  if (!event) return FALSE;
  event->Reset();
  return TRUE;
}
