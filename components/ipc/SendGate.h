// Counts the Sends in progress without a lock, and lets Close wait until the last has left.
// Every relayed request passes here, from as many threads as there are front ends: a lock here
// put them to sleep behind each other, and each such wake-up moved a thread off the CPU its
// front end and the worker share with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace kv::ipc {

class SendGate {
 public:
  // A caller counted in for as long as it lives; an empty one for a caller that came while the
  // gate was shut (counted out again at once).
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->Leave();  // from here on the gate may be gone
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class SendGate;
    explicit Pass(SendGate* gate) : gate_(gate) {}
    SendGate* gate_;
  };

  // In while the gate is open.
  Pass Enter();
  // Only while nobody waits in WaitUntilEmpty.
  void Open();
  // From here on Enter gives empty passes.
  void Shut();
  // After Shut: every caller counted in before it has left (no wait).
  bool Emptied();
  // After Shut: returns once every caller counted in before it has left.
  void WaitUntilEmpty();

 private:
  void Leave();

  // One word: shut, the number of times the gate was opened, the count (up to 65535 callers in
  // at once, far more than a module has threads). The openings tell the last caller out of this
  // shut from one held up on its way out of an earlier shut; they need tell apart only the shuts
  // such a caller can outlast (it is held up for a moment, and an Open starts a server, which
  // takes far longer than a moment, 32767 times over), so the 15 bits may wrap.
  static constexpr std::uint32_t kShut = 1u << 31;
  static constexpr int kOpeningsShift = 16;
  static constexpr std::uint32_t kOpenings = 0x7FFFu << kOpeningsShift;
  static constexpr std::uint32_t kCount = (1u << kOpeningsShift) - 1;

  std::atomic<std::uint32_t> state_{kShut};
  std::mutex mutex_;
  std::condition_variable empty_;
  std::uint32_t shutOpening_ = 0;  // under mutex_: the openings part of the state at Shut
  bool lastLeft_ = false;          // under mutex_
  bool inAtShut_ = false;          // the closing thread's own
};

}  // namespace kv::ipc
