// When a burst of work has ended, so that the memory it held goes back to the system: a burst
// begins with a handler or a call, and it has ended once no handler has begun or run and no call
// has been made for kIdleTrimDelay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kv::ipc {

class BurstTrim {
 public:
  using Clock = std::chrono::steady_clock;
  // A handler or a call begins: true for the first of a burst, when the watcher is to be woken.
  bool Begin() { return !burst_.load(std::memory_order_relaxed) && !burst_.exchange(true); }
  // A call made: counted beside the handlers begun, so that a burst of calls is seen going on.
  void CountCall() { calls_.fetch_add(1, std::memory_order_relaxed); }
  // What a connection held is to go back too once the module is quiet.
  void Mark() { burst_.store(true); }
  // The watcher's: true when the burst has ended by now and its memory is to be trimmed;
  // *next becomes when to look again (max() while no burst is on).
  bool Ended(Clock::time_point now, Clock::time_point* next);

 private:
  std::atomic<bool> burst_{false};  // a handler or a call has begun since the last trim
  std::atomic<std::uint64_t> calls_{0};
  Clock::time_point check_ = Clock::time_point::max();  // the watcher's
  std::uint64_t seen_ = 0;                              // the watcher's: handlers and calls
};

}  // namespace kv::ipc
