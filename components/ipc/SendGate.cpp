// The lock-free count of Sends, and the hand-over from the last one out to Close.
#include "components/ipc/SendGate.h"

namespace kv::ipc {

void SendGate::Leave() {
  // Once counted out, a caller touches nothing of the gate: Close may have returned. The one
  // that empties a shut gate is the exception, and Close waits for it by name.
  if (state_.fetch_sub(1, std::memory_order_acq_rel) != (kShut | 1)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  lastLeft_ = true;
  empty_.notify_all();
}

void SendGate::Shut() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastLeft_ = false;
  }
  inAtShut_ = (state_.fetch_or(kShut, std::memory_order_acq_rel) & ~kShut) != 0;
}

void SendGate::WaitUntilEmpty() {
  if (!inAtShut_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  empty_.wait(lock, [this] { return lastLeft_; });
}

}  // namespace kv::ipc
