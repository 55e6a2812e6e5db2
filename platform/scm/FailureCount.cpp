// A service's failure count and the failure action it picks.
#include "platform/scm/FailureCount.h"

namespace kv::scm {

// Turns the time since the previous failure into the next count, and that count into one entry of
// the configured action list.
FailureCount AfterFailure(const FailureCount& previous, int64_t now, DWORD resetPeriod) {
  bool reset = resetPeriod != INFINITE && previous.count > 0 &&
               now - previous.lastFailure >= static_cast<int64_t>(resetPeriod);
  FailureCount next;
  next.count = (reset || previous.count == 0 ? 0 : previous.count) + 1;
  next.lastFailure = now;
  return next;
}

SC_ACTION ActionFor(const FailureActions& failure, DWORD count) {
  if (failure.actions.empty() || count == 0) return SC_ACTION{SC_ACTION_NONE, 0};
  // With three actions, count 2 takes index 1 and count 5 stays at index 2.
  size_t index = count <= failure.actions.size() ? count - 1 : failure.actions.size() - 1;
  return failure.actions[index];
}

}  // namespace kv::scm
