// Counting the handlers through the gate, so that closing it can wait for them.
#include "components/ipc/HandlerGate.h"

namespace kv::ipc {

// The count goes up before the flag is read and the flag is set before the count is: one of
// the two sides sees the other (both sequentially consistent), so Close either waits for this
// handler or the handler is not called.
bool HandlerGate::Enter() {
  inside_.fetch_add(1);
  if (open_.load()) return true;
  Leave();
  return false;
}

void HandlerGate::Leave() {
  if (inside_.fetch_sub(1) == 1 && !open_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.notify_all();
  }
}

void HandlerGate::WaitUntilEmpty() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return inside_.load() == 0; });
}

}  // namespace kv::ipc
