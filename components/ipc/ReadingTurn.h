// Who reads one connection and who serves its requests: one thread at a time holds the reading
// turn; spare threads wait to take it or a queued request, one is added while every thread is
// busy, and an idle one retires. The connection decides when each step is taken (PeerConnection.h);
// every member but Start, Live, Exit and Join is used under the connection's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>

#include "components/ipc/ConnectionThreads.h"
#include "components/ipc/Frame.h"
#include "components/ipc/RequestCharge.h"

namespace kv::ipc {

// A request read whole, with the charge of its bytes.
struct ReadRequest {
  Frame frame;
  RequestCharge charge;
};

class ReadingTurn {
 public:
  // body: what each thread runs.
  explicit ReadingTurn(std::function<void()> body) : threads_(std::move(body)) {}

  bool Held() const { return held_; }
  void Take() { held_ = true; }
  void LetGo() { held_ = false; }

  // One more thread while none is free beyond the turn's holder, the handlers in progress and
  // the queued requests; false when none can be had.
  bool AddSpareIfNone();
  // This idle spare thread ends (true) when it has nothing to wait for; callLink: only the
  // connection's callers read it.
  bool RetireIfSpare(bool callLink);

  // The request waits for a thread of its own.
  void Queue(ReadRequest* request) { queue_.push_back(std::move(*request)); }
  bool HasQueued() const { return !queue_.empty(); }
  // The oldest queued request becomes the calling thread's, in its handler.
  void TakeQueued(ReadRequest* request);
  void BeginHandler();
  void EndHandler();
  std::size_t Handling() const { return handling_; }
  // Requests read and not yet answered: queued or in a handler.
  std::size_t InProgress() const { return handling_ + queue_.size(); }

  // Threads waiting for work: the turn is free, a request is queued or the connection ended.
  std::condition_variable& Work() { return work_; }

  // Without the lock.
  bool Start() { return threads_.Start(); }
  std::size_t Live() const { return threads_.Live(); }
  void Exit() { threads_.Exit(); }
  void Join(bool fromOwnThread) { threads_.Join(fromOwnThread); }

 private:
  ConnectionThreads threads_;
  std::condition_variable work_;
  std::deque<ReadRequest> queue_;  // requests read while no thread was spare
  bool held_ = false;              // someone holds the reading turn
  std::size_t handling_ = 0;       // threads in a handler
};

}  // namespace kv::ipc
