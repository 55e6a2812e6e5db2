// The one-shot command connections whose sends are under way, so that a stop can end them: a
// stop never waits on the worker's reply to a command.
#pragma once

#include <atomic>
#include <mutex>

#include "framework/ComponentInterfaces.h"

class CommandsInFlight {
 public:
  // running: the service's flag; while it is 0 (not yet running, or stopping) no command waits.
  explicit CommandsInFlight(const std::atomic<BOOL>* running) : running_(running) {}

  // Holds the open connection while its send is under way; false while the service is not
  // running, and then the caller sends nothing. When every slot is taken the connection is not
  // held (its send is still bounded by the transport's deadline).
  bool Begin(ITransmit* connection);
  // Lets go of the connection, before it is released; true when the stop closed it meanwhile,
  // so that whatever its send returned was the stop's doing.
  bool Finish(ITransmit* connection);
  // Closes every connection held, which ends each send at once. Called once the running flag
  // is 0, so that no command begins after it.
  void EndAll();

 private:
  struct Slot {
    ITransmit* connection = nullptr;
    bool ended = false;
  };
  // The control handler, the run loop, the console handler, and one to spare.
  static constexpr int kSlots = 4;
  const std::atomic<BOOL>* running_;
  std::mutex lock_;
  Slot held_[kSlots] = {};
};
