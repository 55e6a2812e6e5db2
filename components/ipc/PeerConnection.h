// One framed connection, in both directions: requests from the peer go to a handler on a thread
// of this connection; Call sends a request to the peer and waits for its reply.
// The connection's threads take turns reading: the one that reads a request hands the reading
// over to a spare thread and runs the handler itself, so a request reaches its handler without
// a thread hand-off, and a handler that waits for a peer (this one included) never stops replies
// from reaching the Calls on this connection. A peer that multiplexes many callers on one
// connection (the relay's link to the worker) has its requests handled side by side: spare
// threads are added while every one is busy, up to kMaxDeliverers, so handlers may run at once
// and finish out of order; beyond that, requests wait in a queue for the next free thread.
// Budgets (Budgets.h): a connection at its budget of requests in progress or of their bytes, or
// a module at its own, is not read until handlers finish; a thread idle for kSpareIdleTime
// ends, so an idle connection holds one thread (its reader).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "components/ipc/Budgets.h"
#include "components/ipc/Deadlines.h"
#include "components/ipc/Frame.h"
#include "components/ipc/Stream.h"
#include "framework/ResultCode.h"

namespace kv::ipc {

class PeerConnection {
 public:
  // replySize holds the reply capacity (kMaxPayload) on entry and the reply length on return.
  using Handler = std::function<ResultCode(const std::uint8_t* data, std::uint32_t size,
                                           std::uint8_t* reply, std::uint32_t* replySize)>;

  // An empty handler answers every request with IpcErrNoHandler. Codes carry moduleId.
  PeerConnection(std::unique_ptr<Stream> stream, std::uint32_t moduleId, Handler handler);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Starts the connection's threads; IpcErrResources when they cannot be had.
  ResultCode Start();

  // Sends one request and waits for its reply, the peer's end, Shutdown or the deadline. At
  // most *replySize bytes of the reply are copied to reply (which may be data); *replySize
  // becomes the number copied (0 without a reply). Returns the peer's result, or IpcErrTooLarge,
  // IpcErrClosed (after Shutdown, at once), IpcErrTimedOut (a reply that comes later is
  // dropped) or IpcErrConnectionLost. Safe from several threads at once.
  // A request answered with a failure result gets no reply bytes back.
  ResultCode Call(const void* data, std::uint32_t size, void* reply, std::uint32_t* replySize,
                  std::chrono::milliseconds deadline = kCallDeadline);

  // Tells the peer to send its requests here (see Frame.h); group 0 for a single connection,
  // or the link group this connection is one of. True once the peer has answered that it took
  // the attach, so that its next Send comes here; false when it did not within kCallDeadline.
  bool Attach(std::uint64_t group = 0);

  // Prompt, from any thread: no delivery starts any more, waiting Calls return IpcErrClosed.
  void Shutdown();
  // Waits for the threads, and so for a handler in progress. Not from the handler itself.
  void Join();

  bool Ended() const;
  // Every thread is done: Join returns at once.
  bool Finished() const { return liveThreads_.load() == 0; }
  // Order of the peer's attach frame among all connections; 0 when it never sent one.
  std::uint64_t AttachOrder() const { return attachOrder_.load(); }
  // The link group of the peer's attach frame; 0 for none.
  std::uint64_t AttachGroup() const { return attachGroup_.load(); }
  // Calls sent and not yet answered.
  std::size_t CallsInFlight() const { return callsInFlight_.load(); }
  // The peer has sent one complete frame; when the connection began.
  bool SeenFrame() const { return seenFrame_.load(); }
  std::chrono::steady_clock::time_point Since() const { return since_; }
  // Lets go of the reply buffers kept for handlers to come, when none is in progress.
  void TrimIdle();

 private:
  // Each waiting Call has its own wake-up, so a reply wakes its caller and no other. Shared with
  // the reader, which wakes the caller after letting go of mutex_ (a caller woken while the
  // reader still held it would only sleep again on the mutex).
  // The reading thread copies the reply straight into the caller's buffer, under mutex_ and only
  // once the request is out (the buffer may be the request's) and while the call is pending, so
  // the buffer is never touched once Call has returned. A reply that comes before Call has seen
  // its request out waits in early.
  struct PendingCall {
    bool done = false;
    bool sent = false;
    ResultCode result = 0;
    void* buffer = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t copied = 0;
    std::vector<std::uint8_t> early;
    std::condition_variable answered;
  };

  // calloc'd: zero as the callback is promised, and resident only where a reply was written.
  struct FreeBuffer {
    void operator()(std::uint8_t* buffer) const;
  };
  using ReplyBuffer = std::unique_ptr<std::uint8_t[], FreeBuffer>;

  // Call, for a frame of the given kind: a request, or an attach that asks for its answer.
  ResultCode Exchange(std::uint32_t kind, const void* data, std::uint32_t size, void* reply,
                      std::uint32_t* replySize, std::chrono::milliseconds deadline);
  void WorkLoop();
  // Reads until a request is whole (true) or the stream is done for (false); replies and attach
  // frames on the way are taken at once. Only the thread holding the reading turn calls it.
  bool ReadRequest(Frame* request);
  bool LeadUntilHandedOver(std::unique_lock<std::mutex>& lock, Frame* request);
  // Under mutex_: one more thread while none is free beyond the reading turn, the handlers in
  // progress and the queued requests; false when none can be had.
  bool AddSpareIfNone();
  bool StartThread();
  // Under mutex_: this idle spare thread ends (true) when another holds the reading turn.
  bool RetireIfSpare();
  bool OverBudget() const;
  void Served(const Frame& request);
  void TakeReply(const FrameHeader& header, const std::uint8_t* payload);
  void Serve(const Frame& request, ReplyBuffer* reply);
  void End(ResultCode code);
  bool WriteFrame(std::uint32_t kind, std::uint32_t id, ResultCode result, const void* payload,
                  std::uint32_t length);

  const std::uint32_t moduleId_;
  const Handler handler_;
  std::unique_ptr<Stream> stream_;
  std::mutex writeMutex_;

  FrameReader frames_;  // the reading turn's

  mutable std::mutex mutex_;
  std::condition_variable work_;  // spare threads: the reading turn is free, a request is queued
                                  // or the connection ended
  std::condition_variable room_;  // the reader at its budget: a handler finished
  std::condition_variable threadsDone_;  // a thread ended or retired
  bool ended_ = false;
  ResultCode endCode_ = 0;
  std::uint32_t nextId_ = 1;
  std::atomic<bool> endedFlag_{false};  // ended_, for Ended() without the lock
  std::map<std::uint32_t, std::shared_ptr<PendingCall>> pending_;
  std::deque<Frame> queue_;           // requests read while no thread was spare
  std::vector<ReplyBuffer> replies_;  // reply buffers no handler is using
  bool reading_ = false;              // a thread holds the reading turn
  std::size_t serving_ = 0;           // threads in a handler
  std::size_t requestBytes_ = 0;      // payload of the requests queued or in a handler

  std::atomic<std::uint64_t> attachGroup_{0};
  std::atomic<std::uint64_t> attachOrder_{0};
  std::atomic<std::size_t> callsInFlight_{0};
  std::atomic<std::size_t> liveThreads_{0};
  std::atomic<bool> seenFrame_{false};
  const std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  // Under mutex_; a retired thread leaves its slot empty (detached) for the next one.
  std::vector<std::thread> threads_;
};

}  // namespace kv::ipc
