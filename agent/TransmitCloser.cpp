#include "agent/TransmitCloser.h"

#include <system_error>

TransmitCloser::~TransmitCloser() { Join(); }

void TransmitCloser::Join() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    begun_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool TransmitCloser::Start(ITransmit* transport) {
  Join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    started_ = false;
    begun_ = false;
    closed_ = false;
  }
  try {
    thread_ = std::thread(&TransmitCloser::CloseWhenTold, this, transport);
  } catch (const std::system_error&) {
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  started_ = true;
  return true;
}

// Each wake-up is given once the lock is let go, so that the woken thread does not wake only to
// wait for the lock.
bool TransmitCloser::Begin() {
  bool started;
  {
    std::lock_guard<std::mutex> hold(lock_);
    begun_ = true;
    started = started_;
  }
  changed_.notify_all();
  return started;
}

void TransmitCloser::WaitClosed() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return closed_ || !started_; });
}

void TransmitCloser::CloseWhenTold(ITransmit* transport) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return begun_; });
  }
  transport->Close();
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
  }
  // The object outlives this thread: it is joined before the object goes.
  changed_.notify_all();
}
