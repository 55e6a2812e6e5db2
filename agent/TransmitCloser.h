// Closes the Transmit transport on a thread of its own, side by side with the run loop's close of
// Dispatch: each transport's callbacks wait in the other's Sends, and each Close ends its own
// Sends at once, so the two must run together for neither to wait on a peer. The thread is
// started with the relay and waits, so that a stop does not start one; the run loop wakes it
// once it has withdrawn pDispatch.
#pragma once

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

  // Starts the thread that will close transport; false when no thread could be had, and then
  // the caller closes it.
  bool Start(ITransmit* transport);
  // Lets the close begin; from any thread, any number of times. True while a started thread
  // closes (or has closed) the transport.
  bool Begin();
  // Waits until the close has returned. Once it has, the thread no longer touches the transport.
  void WaitClosed();
  // Ends the thread (closing the transport first if that has not begun) and joins it.
  void Join();

 private:
  void CloseWhenTold(ITransmit* transport);

  std::mutex lock_;
  std::condition_variable changed_;
  bool started_ = false;
  bool begun_ = false;
  bool closed_ = false;
  // Joined at the end of the run, when the thread has long ended: never after the stopped report,
  // which lets the process end (on Windows the dispatcher returns and the private heap goes).
  std::thread thread_;
};
