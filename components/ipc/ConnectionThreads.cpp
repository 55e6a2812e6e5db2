// Starting, retiring and joining one connection's threads within the budgets.
#include "components/ipc/ConnectionThreads.h"

#include <system_error>

#include "components/ipc/Budgets.h"

namespace kv::ipc {
namespace {

void JoinUnlessSelf(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // the last reference was dropped on this very thread; it is ending anyway
  } else {
    thread.join();
  }
}

}  // namespace

bool ConnectionThreads::Start() {
  if (live_.load() >= kMaxDeliverers || Load().threads.load() >= kProcessThreads) return false;
  ++live_;
  ++Load().threads;
  try {
    std::thread thread(body_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& slot : threads_) {
      if (!slot.joinable()) {
        slot = std::move(thread);
        return true;
      }
    }
    threads_.push_back(std::move(thread));
  } catch (const std::exception&) {
    --live_;
    --Load().threads;
    return false;
  }
  return true;
}

void ConnectionThreads::Retire() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::thread& slot : threads_) {
    if (slot.joinable() && slot.get_id() == std::this_thread::get_id()) slot.detach();
  }
}

void ConnectionThreads::Exit() {
  std::lock_guard<std::mutex> lock(mutex_);
  --live_;
  --Load().threads;
  // The last touch of the connection by a retired (detached) thread: Join waits for it.
  done_.notify_all();
}

void ConnectionThreads::Join(bool fromOwnThread) {
  // Threads are added until the connection ends, so the list is looked at afresh each time.
  for (std::size_t i = 0;; ++i) {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (i >= threads_.size()) break;
      thread = std::move(threads_[i]);
    }
    JoinUnlessSelf(thread);
  }
  std::size_t self = fromOwnThread ? 1 : 0;
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return live_.load() <= self; });
}

}  // namespace kv::ipc
