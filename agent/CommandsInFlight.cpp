// The set of command connections under way, and the stop's end to them.
#include "agent/CommandsInFlight.h"

bool CommandsInFlight::Begin(ITransmit* connection) {
  std::lock_guard<std::mutex> hold(lock_);
  if (running_->load() == 0) return false;
  for (ITransmit*& slot : held_) {
    if (slot == nullptr) {
      slot = connection;
      break;
    }
  }
  return true;
}

void CommandsInFlight::Finish(ITransmit* connection) {
  std::lock_guard<std::mutex> hold(lock_);
  for (ITransmit*& slot : held_) {
    if (slot == connection) slot = nullptr;
  }
}

// Close is prompt and its caller's Finish waits for the lock, so no connection held here can be
// released under it.
void CommandsInFlight::EndAll() {
  std::lock_guard<std::mutex> hold(lock_);
  for (ITransmit* connection : held_) {
    if (connection != nullptr) connection->Close();
  }
}
