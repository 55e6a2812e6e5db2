// Telling the end of a burst from a pause in it.
#include "components/ipc/BurstTrim.h"

#include "components/ipc/Budgets.h"

namespace kv::ipc {

bool BurstTrim::Ended(Clock::time_point now, Clock::time_point* next) {
  const auto never = Clock::time_point::max();
  const std::uint64_t ever = Load().handlersEver.load() + calls_.load();
  bool ended = false;
  if (check_ == never && burst_.load()) {
    check_ = now + kIdleTrimDelay;
    seen_ = ever;
  } else if (check_ != never && now >= check_) {
    if (ever != seen_ || Load().handlers.load() != 0) {
      seen_ = ever;
      check_ = now + kIdleTrimDelay;
    } else {
      burst_.store(false);
      check_ = never;
      ended = true;
    }
  }
  *next = check_;
  return ended;
}

}  // namespace kv::ipc
