// Which failure reports go out now and which are held back and counted.
#include "agent/ReportLimiter.h"

// Admit holds the lock while Find picks the kind's slot, then either counts the report there or
// restarts the slot's interval. Slots fill from the front, so reaching an unused one proves the
// kind is not tracked.
ReportLimiter::Slot* ReportLimiter::Find(std::uint32_t kind) {
  Slot* oldest = &slots_[0];
  for (Slot& slot : slots_) {
    if (slot.used && slot.kind == kind) return &slot;
    if (!slot.used) return &slot;
    if (slot.reportedMs < oldest->reportedMs) oldest = &slot;
  }
  *oldest = {};
  return oldest;
}

bool ReportLimiter::Admit(std::uint32_t kind, std::uint64_t nowMs, std::uint32_t* heldBack) {
  std::lock_guard<std::mutex> hold(lock_);
  *heldBack = 0;
  Slot* slot = Find(kind);
  // After a report at 5000, one at 5999 is counted and one at 6000 goes out.
  if (slot->used && nowMs - slot->reportedMs < kIntervalMs) {
    ++slot->heldBack;
    return false;
  }
  *heldBack = slot->heldBack;
  *slot = {true, kind, nowMs, 0};
  return true;
}
