// Counts the Sends in progress without a lock, and lets Close wait until the last has left.
// Every relayed request passes here, from as many threads as there are front ends: a lock here
// put them to sleep behind each other, and each such wake-up moved a thread off the CPU its
// front end and the worker share with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kv::ipc {

class SendGate {
 public:
  // Counts the caller in; false while the gate is shut. Either way the caller Leaves.
  bool Enter() { return (state_.fetch_add(1, std::memory_order_acq_rel) & kShut) == 0; }
  void Leave();
  // Only while nobody waits in WaitUntilEmpty.
  void Open() { state_.fetch_and(~kShut, std::memory_order_release); }
  // From here on Enter is false.
  void Shut();
  // After Shut: returns once every caller counted in before it has left.
  void WaitUntilEmpty();

 private:
  static constexpr std::uint32_t kShut = 1u << 31;

  std::atomic<std::uint32_t> state_{kShut};  // kShut and the count of callers in
  std::mutex mutex_;
  std::condition_variable empty_;
  bool inAtShut_ = false;  // by the closing thread only
  bool lastLeft_ = false;
};

}  // namespace kv::ipc
