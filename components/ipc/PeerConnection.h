// One framed connection, in both directions: requests from the peer go to a handler on a
// delivery thread of this connection; Call sends a request to the peer and waits for its reply.
// A reader thread takes frames apart, so a handler that is waiting for another peer never stops
// replies from reaching the Calls on this one. A peer that multiplexes many callers on one
// connection (the relay's link to the worker) has its requests handled side by side: delivery
// threads are added while every one is busy, up to kMaxDeliverers, so handlers may run at once
// and finish out of order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "components/ipc/Frame.h"
#include "components/ipc/Stream.h"
#include "framework/ResultCode.h"

namespace kv::ipc {

constexpr std::size_t kMaxDeliverers = 128;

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

  // Starts the reader and delivery threads; IpcErrResources when they cannot be had.
  ResultCode Start();

  // Sends one request and waits for its reply, the peer's end or Shutdown (no time limit). At
  // most *replySize bytes of the reply are copied to reply (which may be data); *replySize
  // becomes the number copied (0 without a reply). Returns the peer's result, or IpcErrTooLarge,
  // IpcErrClosed (after Shutdown) or IpcErrConnectionLost. Safe from several threads at once.
  // A request answered with a failure result gets no reply bytes back.
  ResultCode Call(const void* data, std::uint32_t size, void* reply, std::uint32_t* replySize);

  // Tells the peer to send its requests here (see Frame.h).
  bool Attach();

  // Prompt, from any thread: no delivery starts any more, waiting Calls return IpcErrClosed.
  void Shutdown();
  // Waits for both threads, and so for a handler in progress. Not from the handler itself.
  void Join();

  bool Ended() const;
  // Every thread is done: Join returns at once.
  bool Finished() const { return readerDone_.load() && liveDeliverers_.load() == 0; }
  // Order of the peer's attach frame among all connections; 0 when it never sent one.
  std::uint64_t AttachOrder() const { return attachOrder_.load(); }

 private:
  // Each waiting Call has its own wake-up, so a reply wakes its caller and no other. Shared with
  // the reader, which wakes the caller after letting go of mutex_ (a caller woken while the
  // reader still held it would only sleep again on the mutex).
  struct PendingCall {
    bool done = false;
    ResultCode result = 0;
    std::vector<std::uint8_t> reply;
    std::condition_variable answered;
  };

  void ReadLoop();
  void DeliverLoop();
  // Under mutex_: another delivery thread when requests wait and no thread is free.
  void AddDelivererIfAllBusy();
  void Take(Frame&& frame);
  void End(ResultCode code);
  bool WriteFrame(std::uint32_t kind, std::uint32_t id, ResultCode result, const void* payload,
                  std::uint32_t length);

  const std::uint32_t moduleId_;
  const Handler handler_;
  std::unique_ptr<Stream> stream_;
  std::mutex writeMutex_;

  mutable std::mutex mutex_;
  std::condition_variable work_;  // delivery threads: a request is queued or the connection ended
  bool ended_ = false;
  ResultCode endCode_ = 0;
  std::uint32_t nextId_ = 1;
  std::atomic<bool> endedFlag_{false};  // ended_, for Ended() without the lock
  std::map<std::uint32_t, std::shared_ptr<PendingCall>> pending_;
  std::deque<Frame> queue_;

  std::atomic<std::uint64_t> attachOrder_{0};
  std::atomic<bool> readerDone_{false};
  std::atomic<std::size_t> liveDeliverers_{0};
  std::size_t idleDeliverers_ = 0;
  std::thread reader_;
  std::vector<std::thread> deliverers_;  // grows only on the reader thread, joined after it
};

}  // namespace kv::ipc
