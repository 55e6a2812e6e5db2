// One framed connection: its life, Call and Attach, and serving a request with the handler.
#include "components/ipc/PeerConnection.h"

#include <algorithm>
#include <cstring>

#include "components/ipc/IpcErrors.h"

namespace kv::ipc {
namespace {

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
      writer_(*stream_) {}

PeerConnection::~PeerConnection() {
  Shutdown();
  Join();
}

ResultCode PeerConnection::Start() {
  // One thread takes the reading turn; a spare is added when one is needed.
  std::unique_lock<std::mutex> lock(mutex_);
  if (turn_.Start()) return 0;
  lock.unlock();
  Shutdown();
  return KV_RESULT(moduleId_, 0, IpcErrResources);
}

bool PeerConnection::Idle() const {
  if (calls_.Count() != 0 || intake_.Pending()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return turn_.InProgress() == 0;
}

PeerConnection::Clock::time_point PeerConnection::LastActive() const {
  return Clock::time_point(Clock::duration(lastActive_.load(std::memory_order_relaxed)));
}

void PeerConnection::MarkActive() {
  lastActive_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool PeerConnection::Ended() const { return endedFlag_.load(std::memory_order_acquire); }

bool PeerConnection::MarkEnded(ResultCode code) {
  if (ended_) return false;
  ended_ = true;
  endCode_ = code;
  endedFlag_.store(true, std::memory_order_release);
  return true;
}

void PeerConnection::End(ResultCode code) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = MarkEnded(code);
    calls_.WakeAll();
  }
  turn_.Work().notify_all();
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
    quiet = calls_.Count() == 0 && MarkEnded(KV_RESULT(moduleId_, 0, IpcErrClosed));
  }
  if (!quiet) return Shutdown();
  Tell(Event::Ended);
}

void PeerConnection::TrimIdle() {
  replies_.Trim();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!turn_.Held()) intake_.Frames().Release();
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
    if (!turn_.Held()) {
      inTime = ReadForCall(lock, *call, until);
    } else {
      inTime = WaitUntil(call->answered, lock, until,
                         [&] { return call->done || ended_ || !turn_.Held(); });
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
