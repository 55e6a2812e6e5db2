// Charging the reading turn's buffer as it fills, and timing the frame begun.
#include "components/ipc/FrameIntake.h"

#include <algorithm>

#include "components/ipc/Budgets.h"

namespace kv::ipc {
namespace {

// The room of a read while no frame is begun: taken before it is charged, so kept small (a
// crowd of peers each gets this much past the budget at most), yet a 4 KiB request with its
// header comes in one receive.
constexpr std::size_t kReadRoom = 8 * 1024;
// A frame begun gets room for its rest up to this much, or as much as it has already sent.
constexpr std::size_t kGrowStep = 64 * 1024;

}  // namespace

std::size_t FrameIntake::Settle() {
  const std::size_t held = frames_.Held();
  charge_.Settle(held);
  pending_.store(held != 0, std::memory_order_relaxed);
  return held;
}

std::size_t FrameIntake::ReserveRoom() {
  const std::size_t held = Settle();
  if (held == 0) {
    began_ = Clock::time_point{};
    return kReadRoom;
  }
  if (began_ == Clock::time_point{}) began_ = Clock::now();
  const std::size_t missing = frames_.Missing();
  const std::size_t wanted =
      missing == 0 ? kReadRoom : std::min(missing, std::max(held, kGrowStep));
  return charge_.Grow(wanted, kPartialFrameBytes);
}

FrameIntake::Clock::time_point FrameIntake::Due() const {
  return began_ == Clock::time_point{} ? Clock::time_point::max() : began_ + kFrameTime;
}

void FrameIntake::RestartClock() {
  if (began_ != Clock::time_point{}) began_ = Clock::now();
}

}  // namespace kv::ipc
