// The threads of one connection, within its budget and the module's (Budgets.h). A thread that
// retires early is detached and counted out when it ends, so Join waits for every one of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::ipc {

class ConnectionThreads {
 public:
  explicit ConnectionThreads(std::function<void()> body) : body_(std::move(body)) {}

  // One more thread running the body; false when the budget or the system refuses it.
  bool Start();
  // From a thread of this set that is about to end before the others: Join will not join it.
  void Retire();
  // The last step of every thread's body: Join waits for it.
  void Exit();
  // Waits for every thread, except the calling one when it is one of them.
  void Join(bool fromOwnThread);
  std::size_t Live() const { return live_.load(); }

 private:
  const std::function<void()> body_;
  std::atomic<std::size_t> live_{0};
  std::mutex mutex_;
  std::condition_variable done_;
  // A retired thread leaves its slot empty for the next one.
  std::vector<std::thread> threads_;
};

}  // namespace kv::ipc
