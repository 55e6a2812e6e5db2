// The set of command connections under way, and the stop's end to them.
#include "agent/CommandsInFlight.h"

bool CommandsInFlight::Begin(ITransmit* connection) {
  std::lock_guard<std::mutex> hold(lock_);
  if (running_->load() == 0) return false;
  for (Slot& slot : held_) {
    if (slot.connection == nullptr) {
      slot = Slot{connection, false};
      break;
    }
  }
  return true;
}

bool CommandsInFlight::Finish(ITransmit* connection) {
  std::lock_guard<std::mutex> hold(lock_);
  bool ended = false;
  for (Slot& slot : held_) {
    if (slot.connection == connection) {
      ended = slot.ended;
      slot = Slot{};
    }
  }
  return ended;
}

// Close is prompt and its caller's Finish waits for the lock, so no connection held here can be
// released under it.
void CommandsInFlight::EndAll() {
  std::lock_guard<std::mutex> hold(lock_);
  for (Slot& slot : held_) {
    if (slot.connection != nullptr && !slot.ended) {
      slot.ended = true;
      slot.connection->Close();
    }
  }
}
