// The lock-free count of Sends, and the hand-over from the last one out to Close.
#include "components/ipc/SendGate.h"

namespace kv::ipc {

SendGate::Pass SendGate::Enter() {
  if ((state_.fetch_add(1, std::memory_order_acq_rel) & kShut) == 0) return Pass(this);
  Leave();
  return Pass(nullptr);
}

void SendGate::Leave() {
  // Once counted out, a caller touches nothing of the gate: Close may have returned. The one
  // that empties a shut gate is the exception, and Close waits for it by name.
  std::uint32_t prior = state_.fetch_sub(1, std::memory_order_acq_rel);
  if ((prior & (kShut | kCount)) != (kShut | 1)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if ((prior & kOpenings) != shutOpening_) return;  // the last out of an earlier shut
  lastLeft_ = true;
  empty_.notify_all();
}

void SendGate::Open() {
  std::uint32_t state = state_.load(std::memory_order_relaxed);
  std::uint32_t opened;
  do {
    std::uint32_t openings = (state + (1u << kOpeningsShift)) & kOpenings;
    opened = (state & kCount) | openings;
  } while (!state_.compare_exchange_weak(state, opened, std::memory_order_release,
                                         std::memory_order_relaxed));
}

void SendGate::Shut() {
  std::lock_guard<std::mutex> lock(mutex_);
  lastLeft_ = false;
  std::uint32_t prior = state_.fetch_or(kShut, std::memory_order_acq_rel);
  shutOpening_ = prior & kOpenings;
  inAtShut_ = (prior & kCount) != 0;
}

bool SendGate::Emptied() {
  if (!inAtShut_) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return lastLeft_;
}

void SendGate::WaitUntilEmpty() {
  if (!inAtShut_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  empty_.wait(lock, [this] { return lastLeft_; });
}

}  // namespace kv::ipc
