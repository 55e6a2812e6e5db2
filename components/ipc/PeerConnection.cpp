// One framed connection: the reading turn, serving requests and reading replies.
#include "components/ipc/PeerConnection.h"

#include <algorithm>
#include <cstring>

#include "components/ipc/IpcErrors.h"

namespace kv::ipc {
namespace {

// The room of a read while no frame is begun: taken before it is charged, so kept small (a
// crowd of peers each gets this much past the budget at most), yet a 4 KiB request with its
// header comes in one receive.
constexpr std::size_t kReadRoom = 8 * 1024;
// A frame begun gets room for its rest up to this much, or as much as it has already sent.
constexpr std::size_t kGrowStep = 64 * 1024;
// A thread keeps the room of the largest request it served up to this size.
constexpr std::size_t kKeptPayload = 64 * 1024;

// The connection whose thread this is, so that a Join on that very thread does not wait for it.
thread_local const PeerConnection* t_connection = nullptr;

std::atomic<std::uint64_t> g_attachCounter{0};

ResultCode NoReply(std::uint32_t* replySize, ResultCode result) {
  if (replySize != nullptr) *replySize = 0;
  return result;
}

}  // namespace

PeerConnection::PeerConnection(std::unique_ptr<Stream> stream, std::uint32_t moduleId,
                               Handler handler, Serving serving)
    : moduleId_(moduleId),
      handler_(std::move(handler)),
      serving_(serving),
      stream_(std::move(stream)),
      writer_(*stream_),
      threads_([this] { WorkLoop(); }) {}

PeerConnection::~PeerConnection() {
  Shutdown();
  Join();
}

ResultCode PeerConnection::Start() {
  // One thread takes the reading turn; a spare is added when one is needed.
  std::unique_lock<std::mutex> lock(mutex_);
  if (threads_.Start()) return 0;
  lock.unlock();
  Shutdown();
  return KV_RESULT(moduleId_, 0, IpcErrResources);
}

bool PeerConnection::AddSpareIfNone() {
  if (ended_) return false;
  if (threads_.Live() > handling_ + (reading_ ? 1 : 0) + queue_.size()) return true;
  return threads_.Start();
}

// A spare whose wait timed out is not needed when another thread holds the reading turn (or a
// call link's callers read) and nothing is queued; a thread stays while a caller holds the
// turn, to take it when the caller is done. The next request starts a thread again.
bool PeerConnection::RetireIfSpare() {
  if (!queue_.empty()) return false;
  if (!callLink_.load() && !(reading_ && threads_.Live() >= 2 + handling_)) return false;
  threads_.Retire();
  return true;
}

bool PeerConnection::OverBudget() const {
  return handling_ + queue_.size() >= kMaxRequestsInProgress ||
         requestBytes_.load() >= kConnectionRequestBytes;
}

bool PeerConnection::Idle() const {
  if (calls_.Count() != 0 || framePending_.load()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return handling_ == 0 && queue_.empty();
}

PeerConnection::Clock::time_point PeerConnection::LastActive() const {
  return Clock::time_point(Clock::duration(lastActive_.load(std::memory_order_relaxed)));
}

void PeerConnection::MarkActive() {
  lastActive_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

PeerConnection::Clock::time_point PeerConnection::FrameDue() const {
  return frameBegan_ == Clock::time_point{} ? Clock::time_point::max() : frameBegan_ + kFrameTime;
}

void PeerConnection::RestartFrameClock() {
  if (frameBegan_ != Clock::time_point{}) frameBegan_ = Clock::now();
}

bool PeerConnection::WaitForRoom(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
  while (!ended_) {
    if (OverBudget()) {
      if (!WaitUntil(room_, lock, until, [&] { return ended_ || !OverBudget(); })) return false;
      // This connection's own handlers were waited for, not its peer: a frame begun is given
      // its time anew.
      RestartFrameClock();
      continue;
    }
    if (Load().requestBytes.load() < kProcessRequestBytes) return true;
    // Other connections' handlers free the module's budget: waited for without this lock, and,
    // with a frame begun (which holds some of it), no longer than that frame's time.
    lock.unlock();
    bool room = WaitForModuleRoom(std::min(until, FrameDue()), endedFlag_);
    lock.lock();
    if (!room) return false;
  }
  return false;
}

void PeerConnection::EndIfFrameLate(std::unique_lock<std::mutex>& lock) {
  if (ended_ || Clock::now() < FrameDue()) return;
  lock.unlock();
  End(KV_RESULT(moduleId_, 0, IpcErrConnectionLost));
  lock.lock();
}

bool PeerConnection::Ended() const { return endedFlag_.load(std::memory_order_acquire); }

void PeerConnection::End(ResultCode code) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) {
      first = true;
      ended_ = true;
      endCode_ = code;
      endedFlag_.store(true, std::memory_order_release);
    }
    calls_.WakeAll();
  }
  work_.notify_all();
  room_.notify_all();
  WakeModuleWaiters();
  stream_->Interrupt();
  if (first) Tell(Event::Ended);
}

void PeerConnection::Tell(Event event) {
  if (observer_) observer_(*this, event);
}

void PeerConnection::Shutdown() { End(KV_RESULT(moduleId_, 0, IpcErrClosed)); }

void PeerConnection::EndQuietly() {
  bool quiet = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    quiet = calls_.Count() == 0;
    if (quiet) {
      ended_ = true;
      endCode_ = KV_RESULT(moduleId_, 0, IpcErrClosed);
      endedFlag_.store(true, std::memory_order_release);
    }
  }
  if (!quiet) return Shutdown();
  Tell(Event::Ended);
}

void PeerConnection::Join() { threads_.Join(t_connection == this); }

void PeerConnection::TrimIdle() {
  replies_.Trim();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reading_) frames_.Release();
}

bool PeerConnection::Attach(std::uint64_t group, bool callLink) {
  std::uint8_t payload[kAttachFlaggedSize] = {};
  EncodeAttachGroup(group, payload);
  std::uint32_t size = group != 0 ? kAttachGroupSize : 0;
  if (callLink) {
    EncodeAttachFlags(AttachCallLink, payload + kAttachGroupSize);
    size = kAttachFlaggedSize;
  }
  // The peer's answer says the attach is in effect there: the listening side's next Send comes
  // here.
  return Exchange(FrameAttach, payload, size, nullptr, nullptr, kCallDeadline) == 0;
}

ResultCode PeerConnection::Call(const void* data, std::uint32_t size, void* reply,
                                std::uint32_t* replySize, std::chrono::milliseconds deadline) {
  return Exchange(FrameRequest, data, size, reply, replySize, deadline);
}

ResultCode PeerConnection::Exchange(std::uint32_t kind, const void* data, std::uint32_t size,
                                    void* reply, std::uint32_t* replySize,
                                    std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  if (size > kMaxPayload) return NoReply(replySize, KV_RESULT(moduleId_, 0, IpcErrTooLarge));
  MarkActive();
  std::shared_ptr<CallTable::Call> call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return NoReply(replySize, endCode_);
    call = calls_.Add(reply, replySize != nullptr ? *replySize : 0);
    if (!call) return NoReply(replySize, KV_RESULT(moduleId_, 0, IpcErrResources));
  }
  bool sent = writer_.Write(kind, call->id, 0, data, size);
  std::unique_lock<std::mutex> lock(mutex_);
  call->sent = true;
  bool inTime = true;
  while (sent && inTime && !call->done && !ended_) {
    if (!reading_) {
      inTime = ReadForCall(lock, *call, until);
    } else {
      inTime =
          WaitUntil(call->answered, lock, until, [&] { return call->done || ended_ || !reading_; });
    }
  }
  calls_.Remove(call->id);
  if (!call->done) {
    ResultCode code = ended_   ? endCode_
                      : inTime ? KV_RESULT(moduleId_, 0, IpcErrConnectionLost)
                               : KV_RESULT(moduleId_, 0, IpcErrTimedOut);
    lock.unlock();
    if (callLink_.load()) End(KV_RESULT(moduleId_, 0, IpcErrClosed));
    return NoReply(replySize, code);
  }
  lock.unlock();
  if (!call->early.empty()) std::memmove(reply, call->early.data(), call->early.size());
  if (replySize != nullptr) *replySize = call->copied;
  return call->result;
}

bool PeerConnection::ReadForCall(std::unique_lock<std::mutex>& lock, CallTable::Call& call,
                                 Clock::time_point until) {
  reading_ = true;
  RestartFrameClock();
  bool inTime = true;
  Request request{Frame{}, RequestCharge(&requestBytes_)};
  while (!call.done && !ended_) {
    if (!WaitForRoom(lock, until)) {
      EndIfFrameLate(lock);
      inTime = ended_ || Clock::now() < until;
      break;
    }
    lock.unlock();
    ReadOutcome got = ReadFrames(&request, call.id, until);
    if (got == ReadOutcome::Broken) End(KV_RESULT(moduleId_, 0, IpcErrConnectionLost));
    lock.lock();
    if (got == ReadOutcome::Request && !ended_) Queue(&request);
    if (got == ReadOutcome::TimedOut) {
      inTime = false;
      break;
    }
  }
  LetGoOfTurn(true, call.id);
  return inTime;
}

void PeerConnection::Queue(Request* request) {
  queue_.push_back(std::move(*request));
  if (AddSpareIfNone()) work_.notify_one();
}

void PeerConnection::LetGoOfTurn(bool wakeThreads, std::uint32_t except) {
  // Frames already read are the next holder's; one whole waits for a thread.
  if (frames_.HasWholeFrame()) AddSpareIfNone();
  reading_ = false;
  if (CallTable::Call* waiting = calls_.Waiting(except)) waiting->answered.notify_one();
  if (wakeThreads) work_.notify_one();
}

void PeerConnection::WorkLoop() {
  t_connection = this;
  Request request{Frame{}, RequestCharge(&requestBytes_)};  // kept: its payload's room is reused
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    bool woken = WaitUntil(work_, lock, Clock::now() + kSpareIdleTime,
                           [&] { return ended_ || !queue_.empty() || TurnFreeForThreads(); });
    if (ended_) break;
    if (!woken) {
      if (RetireIfSpare()) break;
      continue;
    }
    if (!queue_.empty()) {
      request = std::move(queue_.front());
      queue_.pop_front();
      BeginHandler();
    } else if (!LeadUntilHandedOver(lock, &request)) {
      break;
    }
    lock.unlock();
    ReplyBuffers::Buffer reply = replies_.Take();
    std::size_t written = 0;
    Serve(request.frame, &reply, &written);
    replies_.Give(std::move(reply), written);
    if (request.frame.payload.capacity() > kKeptPayload)
      std::vector<std::uint8_t>().swap(request.frame.payload);
    lock.lock();
    Served(&request);
  }
  lock.unlock();
  threads_.Exit();
}

void PeerConnection::BeginHandler() {
  ++handling_;
  ++Load().handlers;
  ++Load().handlersEver;
}

// Under mutex_: the request's handler is done; the reader may be waiting for the room.
void PeerConnection::Served(Request* request) {
  --handling_;
  --Load().handlers;
  request->charge.Settle(0);
  MarkActive();
  room_.notify_one();
}

// Holds the reading turn until a request is read and returns in the handler's count; false when
// the connection is done for or has become a call link. Requests already behind it in the buffer
// (a peer that multiplexes or pipelines) go to spare threads while this one reads on: handing
// the turn over for each of them would put a thread wake-up between one request and the next.
bool PeerConnection::LeadUntilHandedOver(std::unique_lock<std::mutex>& lock, Request* request) {
  reading_ = true;
  RestartFrameClock();
  bool handedOver = false;
  for (;;) {
    // A peer at its budget is not read: its requests wait in the socket. A frame begun is not
    // waited for beyond its time.
    if (!WaitForRoom(lock, Clock::time_point::max())) {
      EndIfFrameLate(lock);
      reading_ = false;
      return false;
    }
    lock.unlock();
    ReadOutcome got = ReadFrames(request, 0, Clock::time_point::max());
    if (got == ReadOutcome::Broken) End(KV_RESULT(moduleId_, 0, IpcErrConnectionLost));
    bool more =
        got == ReadOutcome::Request &&
        (frames_.HasWholeFrame() || (serving_ == Serving::Inline && frames_.HasPartialFrame()));
    lock.lock();
    if (got == ReadOutcome::Offered && !ended_) {
      // From now on only the callers read: this thread ends.
      LetGoOfTurn(false);
      return false;
    }
    if (got != ReadOutcome::Request || ended_) {
      reading_ = false;
      return false;
    }
    if (!more && serving_ == Serving::Inline) break;
    if (!more && AddSpareIfNone()) {
      handedOver = true;
      break;
    }
    if (!more && handling_ == 0) break;
    // Requests behind this one, or no thread to be had while others are in handlers: this one
    // waits for a thread and the reading goes on here, so replies keep reaching their Calls.
    queue_.push_back(std::move(*request));
    bool free = AddSpareIfNone();
    lock.unlock();
    if (free) work_.notify_one();
    lock.lock();
  }
  // In handler from this moment, so that no thread counts it as free to read on.
  BeginHandler();
  if (handedOver) {
    reading_ = false;
    lock.unlock();
    work_.notify_one();
    lock.lock();
  } else {
    // Nobody reads while this handler runs unless a Call needs its reply.
    LetGoOfTurn(false);
  }
  return true;
}

PeerConnection::ReadOutcome PeerConnection::ReadFrames(Request* request, std::uint32_t callId,
                                                       Clock::time_point until) {
  // Ends on the peer's end (a frame left half-read is truncated: same outcome), an error,
  // Shutdown, a frame not whole in its time, or a frame that cannot be framed (bad magic,
  // unknown kind, over the maximum).
  for (;;) {
    DecodeStatus status;
    FrameHeader header;
    const std::uint8_t* payload = nullptr;
    while ((status = frames_.Peek(&header, &payload)) == DecodeStatus::Complete) {
      seenFrame_ = true;
      if (header.kind == FrameRequest && handler_) {
        request->charge.Settle(header.length);
        frames_.Next(&request->frame);
        SettleReadCharge();
        MarkActive();
        return ReadOutcome::Request;
      }
      bool answered = false;
      bool offered = false;
      switch (header.kind) {
        case FrameRequest:
          writer_.Write(FrameReply, header.requestId, KV_RESULT(moduleId_, 0, IpcErrNoHandler),
                        nullptr, 0);
          break;
        case FrameAttach:
          offered = TakeAttach(header, payload);
          break;
        default:
          if (!TakeReply(header, payload)) return ReadOutcome::Broken;
          answered = callId != 0 && header.requestId == callId;
      }
      frames_.Skip();
      if (answered || offered) {
        SettleReadCharge();
        return answered ? ReadOutcome::Answered : ReadOutcome::Offered;
      }
    }
    if (status != DecodeStatus::NeedMore) return ReadOutcome::Broken;
    const std::size_t grant = ReserveRoom();
    const Clock::time_point due = FrameDue();
    const Clock::time_point limit = std::min(until, due);
    // The peer's frame is late, not the caller's deadline, when its time ends first.
    const ReadOutcome late = due <= until ? ReadOutcome::Broken : ReadOutcome::TimedOut;
    if (grant == 0) {
      if (!WaitForModuleRoom(limit, endedFlag_, kPartialFrameBytes))
        return Ended() || Clock::now() < limit ? ReadOutcome::Broken : late;
      continue;
    }
    std::size_t room = 0;
    std::uint8_t* space = frames_.Space(grant, &room);
    room = std::min(room, grant);
    long got;
    if (limit == Clock::time_point::max()) {
      got = stream_->Read(space, room);
    } else {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
      if (left.count() <= 0) return late;
      got = stream_->ReadWithin(space, room, left);
      if (got == Stream::kReadTimedOut) return late;
    }
    if (got <= 0) return ReadOutcome::Broken;
    frames_.Commit(static_cast<std::size_t>(got));
  }
}

std::size_t PeerConnection::SettleReadCharge() {
  const std::size_t held = frames_.Held();
  readCharge_.Settle(held);
  framePending_.store(held != 0, std::memory_order_relaxed);
  return held;
}

std::size_t PeerConnection::ReserveRoom() {
  const std::size_t held = SettleReadCharge();
  if (held == 0) {
    frameBegan_ = Clock::time_point{};
    return kReadRoom;
  }
  if (frameBegan_ == Clock::time_point{}) frameBegan_ = Clock::now();
  const std::size_t missing = frames_.Missing();
  const std::size_t wanted =
      missing == 0 ? kReadRoom : std::min(missing, std::max(held, kGrowStep));
  return readCharge_.Grow(wanted, kPartialFrameBytes);
}

bool PeerConnection::TakeAttach(const FrameHeader& header, const std::uint8_t* payload) {
  bool offer = (AttachFlagsOf(payload, header.length) & AttachCallLink) != 0;
  attachGroup_ = AttachGroupOf(payload, header.length);
  if (offer) {
    callLink_ = true;
  } else {
    attachOrder_ = ++g_attachCounter;
  }
  // Told before the answer: once the peer has it, the attach is in effect here.
  Tell(offer ? Event::CallLinkOffered : Event::Attached);
  if (header.requestId != 0) writer_.Write(FrameReply, header.requestId, 0, nullptr, 0);
  return offer;
}

bool PeerConnection::TakeReply(const FrameHeader& header, const std::uint8_t* payload) {
  std::shared_ptr<CallTable::Call> call;
  std::size_t unexplained = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call = calls_.Answer(header, payload);
    unexplained = calls_.Unexplained();
  }
  // Woken after the lock is let go: a caller woken while it is held would only sleep again.
  if (call) {
    call->answered.notify_one();
    return true;
  }
  ++Load().strayReplies;
  return unexplained <= kStrayReplyLimit;
}

void PeerConnection::Serve(const Frame& request, ReplyBuffers::Buffer* reply,
                           std::size_t* written) {
  *written = 0;
  if (!*reply) {
    writer_.Write(FrameReply, request.header.requestId, KV_RESULT(moduleId_, 0, IpcErrResources),
                  nullptr, 0);
    return;
  }
  std::uint32_t replySize = kMaxPayload;
  ResultCode result =
      handler_(request.payload.data(), request.header.length, reply->get(), &replySize);
  // The count the handler left is what it may have written, a failure's included.
  *written = std::min(replySize, kMaxPayload);
  // A failure carries no reply bytes: a handler that fails early rarely sets the count.
  std::uint32_t length = IsFailure(result) ? 0 : static_cast<std::uint32_t>(*written);
  writer_.Write(FrameReply, request.header.requestId, result, reply->get(), length);
}

}  // namespace kv::ipc
