// Holds back repeats of one kind of failure report, so that a peer failing every request cannot
// flood the event log: the first report of each kind goes out at once, after that at most one
// per interval, and the reports held back are counted so that the next report of the kind can
// say how many there were. The most recent kKinds kinds are tracked; a new kind takes the place
// of the one reported longest ago.
#pragma once

#include <cstdint>
#include <mutex>

class ReportLimiter {
 public:
  static constexpr std::uint32_t kKinds = 16;
  static constexpr std::uint64_t kIntervalMs = 1000;

  // Whether a report of this kind is due at nowMs (a monotonic clock in milliseconds). When it
  // is, *heldBack is the number of reports of the kind held back since its last one, else 0.
  // Safe on several threads at once.
  bool Admit(std::uint32_t kind, std::uint64_t nowMs, std::uint32_t* heldBack);

 private:
  struct Slot {
    bool used;
    std::uint32_t kind;
    std::uint64_t reportedMs;
    std::uint32_t heldBack;
  };
  Slot* Find(std::uint32_t kind);

  std::mutex lock_;
  Slot slots_[kKinds] = {};
};
