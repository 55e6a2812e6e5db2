// One framed connection, in both directions: requests from the peer go to a handler on a
// delivery thread of this connection; Call sends a request to the peer and waits for its reply.
// A reader thread takes frames apart, so a handler that is waiting for another peer never stops
// replies from reaching the Calls on this one.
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
  // Both threads are done: Join returns at once.
  bool Finished() const { return readerDone_.load() && delivererDone_.load(); }
  // Order of the peer's attach frame among all connections; 0 when it never sent one.
  std::uint64_t AttachOrder() const { return attachOrder_.load(); }

 private:
  struct PendingCall {
    bool done = false;
    ResultCode result = 0;
    std::vector<std::uint8_t> reply;
  };

  void ReadLoop();
  void DeliverLoop();
  void Take(Frame&& frame);
  void End(ResultCode code);
  bool WriteFrame(std::uint32_t kind, std::uint32_t id, ResultCode result, const void* payload,
                  std::uint32_t length);

  const std::uint32_t moduleId_;
  const Handler handler_;
  std::unique_ptr<Stream> stream_;
  std::mutex writeMutex_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  ResultCode endCode_ = 0;
  std::uint32_t nextId_ = 1;
  std::map<std::uint32_t, PendingCall*> pending_;
  std::deque<Frame> queue_;

  std::atomic<std::uint64_t> attachOrder_{0};
  std::atomic<bool> readerDone_{false};
  std::atomic<bool> delivererDone_{false};
  std::thread reader_;
  std::thread deliverer_;
};

}  // namespace kv::ipc
