// The close of the Transmit transport, by a waiting thread or by the run loop, whichever is first.
#include "agent/TransmitCloser.h"

#include <chrono>
#include <system_error>

TransmitCloser::~TransmitCloser() { Join(); }

void TransmitCloser::Join() {
  if (!thread_.joinable()) return;
  Begin();
  thread_.join();
}

bool TransmitCloser::Start(ITransmit* transport) {
  Join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    begun_ = false;
    taken_ = false;
    closed_ = false;
  }
  try {
    thread_ = std::thread(&TransmitCloser::CloseWhenTold, this, transport);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Each wake-up is given once the lock is let go, so that the woken thread does not wake only to
// wait for the lock.
void TransmitCloser::Begin() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    begun_ = true;
  }
  changed_.notify_all();
}

bool TransmitCloser::Take() {
  std::lock_guard<std::mutex> hold(lock_);
  if (taken_) return false;
  taken_ = true;
  return true;
}

void TransmitCloser::Finish(ITransmit* transport) {
  if (Take()) {
    transport->Close();
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    return;
  }
  // The thread's close is under way and ends about when Dispatch's did; on a busy host the wake-up
  // after it costs as much again, so it is waited for awake a while first.
  constexpr auto kAwakeWait = std::chrono::microseconds(500);
  const auto until = std::chrono::steady_clock::now() + kAwakeWait;
  while (!closed_.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return closed_.load(); });
}

void TransmitCloser::CloseWhenTold(ITransmit* transport) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return begun_; });
  }
  if (!Take()) return;
  transport->Close();
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
  }
  // The object outlives this thread: it is joined before the object goes.
  changed_.notify_all();
}
