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
  void Open();
  // From here on Enter is false.
  void Shut();
  // After Shut: returns once every caller counted in before it has left.
  void WaitUntilEmpty();

 private:
  // One word: shut, the number of times the gate was opened (so that a caller held up on its
  // way out of an earlier shut cannot be taken for the last one out of this one), the count.
  static constexpr std::uint32_t kShut = 1u << 31;
  static constexpr int kOpeningsShift = 24;
  static constexpr std::uint32_t kOpenings = 0x7Fu << kOpeningsShift;
  static constexpr std::uint32_t kCount = (1u << kOpeningsShift) - 1;

  std::atomic<std::uint32_t> state_{kShut};
  std::mutex mutex_;
  std::condition_variable empty_;
  std::uint32_t shutOpening_ = 0;  // under mutex_: the openings part of the state at Shut
  bool lastLeft_ = false;          // under mutex_
  bool inAtShut_ = false;          // the closing thread's own
};

}  // namespace kv::ipc
