// One framed connection, in both directions: requests from the peer go to a handler on a thread
// of this connection; Call sends a request to the peer and waits for its reply.
// One thread at a time holds the connection's reading turn. The thread that reads a request runs
// its handler itself, so a request reaches its handler without a thread hand-off; what happens
// to the reading meanwhile depends on how the peer calls (Serving):
//   SideBySide (a peer that multiplexes many callers on one connection): the reader hands the
//     turn to a spare thread first, so the peer's requests are handled side by side; spare
//     threads are added while every one is busy, up to kMaxDeliverers, and beyond that requests
//     wait in a queue for the next free thread.
//   Inline (a peer that makes one call at a time: a front end, a call link): the reader keeps the
//     turn free while it serves and reads on once it is done, unless another frame is already
//     buffered (a pipelining peer: then as SideBySide) or a Call waits for a reader.
// A Call whose reply is to be read while no thread holds the turn takes it and reads its reply
// itself on the calling thread, within its deadline: replies for other calls it meets go to
// their callers, requests to a spare thread. So a handler that waits for a peer (this one
// included) never stops replies from reaching the Calls on this connection.
// A connection the peer offers as a call link (Frame.h) is read only by its callers: its thread
// ends once it has taken the offer.
// Budgets (Budgets.h): a connection at its budget of requests in progress or of their bytes, or
// a module at its own, is not read until handlers finish; a thread idle for kSpareIdleTime
// ends, so an idle connection holds one thread (its reader). The bytes of a frame being read
// are charged as its room is reserved, and that room grows only as the bytes come; a frame
// begun must be whole within kFrameTime of waiting for the peer, or the connection ends.
// Replies no call waits for are dropped (the first answer stands); past kStrayReplyLimit of
// them the peer is taken for broken and the connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "components/ipc/Budgets.h"
#include "components/ipc/CallTable.h"
#include "components/ipc/Deadlines.h"
#include "components/ipc/Frame.h"
#include "components/ipc/FrameIntake.h"
#include "components/ipc/FrameWriter.h"
#include "components/ipc/ReadingTurn.h"
#include "components/ipc/ReplyBuffers.h"
#include "components/ipc/RequestCharge.h"
#include "components/ipc/Stream.h"
#include "framework/ResultCode.h"

namespace kv::ipc {

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // replySize holds the reply capacity (kMaxPayload) on entry and the reply length on return.
  using Handler = std::function<ResultCode(const std::uint8_t* data, std::uint32_t size,
                                           std::uint8_t* reply, std::uint32_t* replySize)>;
  enum class Serving { SideBySide, Inline };
  // What the listening side learns of the peer, on a thread of the connection: it attached
  // (AttachOrder is set), it offered this connection as a call link, or the connection ended.
  enum class Event { Attached, CallLinkOffered, Ended };
  using Observer = std::function<void(PeerConnection&, Event)>;

  // An empty handler answers every request with IpcErrNoHandler. Codes carry moduleId.
  PeerConnection(std::unique_ptr<Stream> stream, std::uint32_t moduleId, Handler handler,
                 Serving serving = Serving::SideBySide);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Before Start; it must outlive the connection's threads.
  void Observe(Observer observer) { observer_ = std::move(observer); }
  // Starts the connection's threads; IpcErrResources when they cannot be had.
  ResultCode Start();

  // Sends one request and waits for its reply, the peer's end, Shutdown or the deadline. At
  // most *replySize bytes of the reply are copied to reply (which may be data); *replySize
  // becomes the number copied (0 without a reply). Returns the peer's result, or IpcErrTooLarge,
  // IpcErrClosed (after Shutdown, at once), IpcErrTimedOut (a reply that comes later is
  // dropped) or IpcErrConnectionLost. Safe from several threads at once.
  // A request answered with a failure result gets no reply bytes back. On a call link a call
  // that brings no reply ends the link: what the peer sends later can never be framed as the
  // reply of the next call.
  ResultCode Call(const void* data, std::uint32_t size, void* reply, std::uint32_t* replySize,
                  std::chrono::milliseconds deadline = kCallDeadline);

  // Tells the peer to send its requests here (see Frame.h); group 0 for a single connection,
  // or the link group this connection is one of; callLink offers it for the peer's calls only.
  // True once the peer has answered that it took the attach, so that its next Send comes here;
  // false when it did not within kCallDeadline.
  bool Attach(std::uint64_t group = 0, bool callLink = false);

  // Prompt, from any thread: no delivery starts any more, waiting Calls return IpcErrClosed.
  void Shutdown();
  // As Shutdown, for a stop: while no call is in flight nothing waits on the end, so neither the
  // reader nor the peer is told of it (a system call and a thread's wake each); Shutdown does.
  void EndQuietly();
  // Waits for the threads, and so for a handler in progress. Not from the handler itself.
  void Join();

  bool Ended() const;
  // Ended, and every thread is done: Join returns at once.
  bool Finished() const { return Ended() && turn_.Live() == 0; }
  // Order of the peer's attach frame among all connections; 0 when it never sent one (or sent
  // a call link's).
  std::uint64_t AttachOrder() const { return attachOrder_.load(); }
  // The link group of the peer's attach frame; 0 for none.
  std::uint64_t AttachGroup() const { return attachGroup_.load(); }
  // The peer offered this connection as a call link.
  bool IsCallLink() const { return callLink_.load(); }
  // Calls sent and not yet answered.
  std::size_t CallsInFlight() const { return calls_.Count(); }
  // The peer has sent one complete frame; when the connection began.
  bool SeenFrame() const { return seenFrame_.load(); }
  std::chrono::steady_clock::time_point Since() const { return since_; }
  // Nothing in progress: no call in flight, no request read and unanswered, no frame begun.
  bool Idle() const;
  // When a frame last came whole, a handler ended or a call began (for Idle connections: since
  // when they are idle).
  std::chrono::steady_clock::time_point LastActive() const;
  // Lets go of the reply buffers kept for handlers to come, and of the read buffer while nobody
  // reads (a call link between its calls).
  void TrimIdle();

 private:
  using Clock = std::chrono::steady_clock;
  using Request = ReadRequest;
  // What one read of the turn's holder came to.
  enum class ReadOutcome { Request, Answered, Offered, TimedOut, Broken };

  // The framed connection (PeerConnection.cpp).
  ResultCode Exchange(std::uint32_t kind, const void* data, std::uint32_t size, void* reply,
                      std::uint32_t* replySize, std::chrono::milliseconds deadline);
  void MarkActive();
  // Runs the handler; the bytes it may have written to its reply buffer in *written.
  void Serve(const Frame& request, ReplyBuffers::Buffer* reply, std::size_t* written);
  void End(ResultCode code);
  // Under mutex_: the end's code and flags; false when the connection had ended already.
  bool MarkEnded(ResultCode code);
  void Tell(Event event);

  // What the frames read mean (PeerFrames.cpp).
  // Reads until a request is whole, the reply of callId (0: none) is in, the peer offered a call
  // link, until has passed or the stream is done for; replies and attach frames on the way are
  // taken at once. Only the holder of the reading turn calls it.
  ReadOutcome ReadFrames(Request* request, std::uint32_t callId, Clock::time_point until);
  // Takes the whole frames buffered: true with *outcome when one of them ends the read.
  bool TakeBufferedFrames(Request* request, std::uint32_t callId, ReadOutcome* outcome);
  // Reads more of the peer's bytes into room charged for them: false with *outcome when the read
  // ends without them.
  bool ReadMore(Clock::time_point until, ReadOutcome* outcome);
  bool TakeAttach(const FrameHeader& header, const std::uint8_t* payload);
  // False when the peer has sent more stray replies than it may.
  bool TakeReply(const FrameHeader& header, const std::uint8_t* payload);

  // Taking and handing on the reading turn (PeerReadingTurn.cpp).
  void WorkLoop();
  // Under mutex_, with the turn free: reads on this thread until the call is answered (true), its
  // deadline passes (false) or the connection ends.
  bool ReadForCall(std::unique_lock<std::mutex>& lock, CallTable::Call& call,
                   Clock::time_point until);
  bool LeadUntilHandedOver(std::unique_lock<std::mutex>& lock, Request* request);
  // Under mutex_, by the turn's holder: the turn is let go; a Call (other than except) waiting
  // for a reader is told, and with wakeThreads a thread waiting for the turn.
  void LetGoOfTurn(bool wakeThreads, std::uint32_t except = 0);
  // Under mutex_: the request waits for a thread of its own.
  void Queue(Request* request);
  // Under mutex_: ReadingTurn::AddSpareIfNone while the connection lasts.
  bool AddSpareIfNone() { return !ended_ && turn_.AddSpareIfNone(); }
  bool TurnFreeForThreads() const { return !turn_.Held() && !callLink_.load(); }
  void Served(Request* request);

  // The budgets the reader waits on (PeerReadingTurn.cpp).
  // Under mutex_: waits while this connection or the module is at its budget; false on the end,
  // at until, or (for the module's budget, with a frame begun) when that frame is late.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock, Clock::time_point until);
  // Under mutex_, after a wait for room that ended without it: the connection ends when the
  // frame begun is late.
  void EndIfFrameLate(std::unique_lock<std::mutex>& lock);
  bool OverBudget() const;

  const std::uint32_t moduleId_;
  const Handler handler_;
  const Serving serving_;
  Observer observer_;
  std::unique_ptr<Stream> stream_;
  FrameWriter writer_;
  ReplyBuffers replies_;

  std::atomic<std::size_t> requestBytes_{0};  // the charges of this connection's requests
  FrameIntake intake_{&requestBytes_};        // the reading turn's

  mutable std::mutex mutex_;
  ReadingTurn turn_{[this] { WorkLoop(); }};  // under mutex_
  std::condition_variable room_;              // the reader at its budget: a handler finished
  bool ended_ = false;
  ResultCode endCode_ = 0;
  std::atomic<bool> endedFlag_{false};  // ended_, for Ended() without the lock
  CallTable calls_;

  std::atomic<std::uint64_t> attachGroup_{0};
  std::atomic<std::uint64_t> attachOrder_{0};
  std::atomic<bool> callLink_{false};
  std::atomic<bool> seenFrame_{false};
  const Clock::time_point since_ = Clock::now();
  std::atomic<Clock::rep> lastActive_{since_.time_since_epoch().count()};
};

}  // namespace kv::ipc
