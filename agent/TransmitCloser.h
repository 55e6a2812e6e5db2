// Closes the Transmit transport beside the run loop's close of Dispatch: each transport's
// callbacks wait in the other's Sends, and each Close ends its own Sends at once, so while one
// Close waits for its callbacks the other must be under way, or it would wait on a peer. A thread
// started with the relay waits to be told (a stop starts none); whichever comes first, it or the
// run loop once Dispatch is closed, takes the close: after Dispatch's Close has returned,
// Transmit's callbacks no longer wait on anything, so the run loop does not wait for the thread
// to wake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/ComponentInterfaces.h"

class TransmitCloser {
 public:
  TransmitCloser() = default;
  ~TransmitCloser();
  TransmitCloser(const TransmitCloser&) = delete;
  TransmitCloser& operator=(const TransmitCloser&) = delete;

  // Starts the thread that may close transport; false when no thread could be had, and then
  // the close is the caller's (Finish).
  bool Start(ITransmit* transport);
  // Lets the thread take the close; from any thread, any number of times.
  void Begin();
  // Closes the transport here unless the thread has taken the close, and waits until it has
  // returned. Once it has, the thread no longer touches the transport.
  void Finish(ITransmit* transport);
  // Ends the thread and joins it; before the transport goes. If the close was never begun, the
  // thread closes it first.
  void Join();

 private:
  void CloseWhenTold(ITransmit* transport);
  // True for the one caller that is to close the transport.
  bool Take();

  std::mutex lock_;
  std::condition_variable changed_;
  bool begun_ = false;
  bool taken_ = false;
  std::atomic<bool> closed_{false};  // set under lock_, read without it too
  std::thread thread_;
};
