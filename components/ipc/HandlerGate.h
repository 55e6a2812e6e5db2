// The gate a server's handlers pass: once it is closed no handler starts, and the closing side
// can wait for those that had already passed it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kv::ipc {

class HandlerGate {
 public:
  // False once the gate is closed: the handler is not to be called (and needs no Leave).
  bool Enter();
  void Leave();
  // Prompt: no handler enters from now on.
  void Close() { open_.store(false); }
  // After Close: returns once every handler that entered has left. Not from a handler.
  void WaitUntilEmpty();
  bool Open() const { return open_.load(); }
  // No handler in it (nor at its door) now.
  bool Empty() const { return inside_.load() == 0; }

 private:
  std::atomic<bool> open_{true};
  std::atomic<int> inside_{0};  // in the handler, or at the gate
  std::mutex mutex_;
  std::condition_variable done_;
};

}  // namespace kv::ipc
