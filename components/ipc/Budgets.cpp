// The module's shared counts, and the wait of a reader at the module's byte budget.
#include "components/ipc/Budgets.h"

#include <condition_variable>
#include <mutex>

#include "components/ipc/Deadlines.h"

namespace kv::ipc {
namespace {

struct ModuleWaits {
  std::mutex mutex;
  std::condition_variable room;
  std::atomic<int> roomWaiters{0};
};

ModuleWaits& Waits() {
  static ModuleWaits waits;
  return waits;
}

}  // namespace

ProcessLoad& Load() {
  static ProcessLoad load;
  return load;
}

bool WaitForModuleRoom(std::chrono::steady_clock::time_point until, const std::atomic<bool>& ended,
                       std::size_t limit) {
  ModuleWaits& waits = Waits();
  std::unique_lock<std::mutex> lock(waits.mutex);
  // Counted before the budget is looked at: a handler that frees room after the look sees the
  // count and wakes this wait.
  ++waits.roomWaiters;
  bool room = WaitUntil(waits.room, lock, until,
                        [&] { return ended.load() || Load().requestBytes.load() < limit; });
  --waits.roomWaiters;
  return room && !ended.load();
}

void ModuleRoomFreed() {
  ModuleWaits& waits = Waits();
  if (waits.roomWaiters.load() == 0) return;
  std::lock_guard<std::mutex> lock(waits.mutex);
  waits.room.notify_all();
}

void WakeModuleWaiters() { ModuleRoomFreed(); }

std::size_t ModuleRoomWaiters() { return static_cast<std::size_t>(Waits().roomWaiters.load()); }

}  // namespace kv::ipc
