// What the holder of a connection's reading turn has taken from the peer and not yet handed on:
// the bytes buffered towards the next frames, charged (RequestCharge.h) as their room is
// reserved, and the clock of a frame begun. The room grows only as the bytes come, so a peer
// that announces a large frame and sends little of it holds little.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "components/ipc/Frame.h"
#include "components/ipc/RequestCharge.h"

namespace kv::ipc {

class FrameIntake {
 public:
  using Clock = std::chrono::steady_clock;
  // connectionBytes: the connection's count of request bytes, which must outlive the intake.
  explicit FrameIntake(std::atomic<std::size_t>* connectionBytes) : charge_(connectionBytes) {}

  // The reading turn's only; Release only while nobody holds the turn.
  FrameReader& Frames() { return frames_; }
  const FrameReader& Frames() const { return frames_; }
  // The room the next read may fill, charged; 0 when the module is at its budget for frames
  // being read.
  std::size_t ReserveRoom();
  // Makes the charge what the buffer holds; returns that.
  std::size_t Settle();
  // When the frame begun must be whole; max() when none is begun.
  Clock::time_point Due() const;
  // By a thread taking the turn: a frame begun is waited for anew (no peer's time passed while
  // nobody read).
  void RestartClock();
  // A frame begun and not yet whole; from any thread.
  bool Pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  FrameReader frames_;
  RequestCharge charge_;
  Clock::time_point began_{};  // {} when no frame is begun
  std::atomic<bool> pending_{false};
};

}  // namespace kv::ipc
