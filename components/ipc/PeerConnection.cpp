#include "components/ipc/PeerConnection.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "components/ipc/IpcErrors.h"

namespace kv::ipc {
namespace {

// Requests waiting for a delivery thread; beyond this the peer is told IpcErrBusy. Above the
// number of connections a relay serves, so that relayed callers are queued, not refused.
constexpr std::size_t kMaxQueuedRequests = 256;
constexpr std::size_t kReadChunk = 64 * 1024;

std::atomic<std::uint64_t> g_attachCounter{0};

ResultCode NoReply(std::uint32_t* replySize, ResultCode result) {
  if (replySize != nullptr) *replySize = 0;
  return result;
}

void JoinUnlessSelf(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // the last reference was dropped on this very thread; it is ending anyway
  } else {
    thread.join();
  }
}

}  // namespace

PeerConnection::PeerConnection(std::unique_ptr<Stream> stream, std::uint32_t moduleId, Handler handler)
    : moduleId_(moduleId), handler_(std::move(handler)), stream_(std::move(stream)) {}

PeerConnection::~PeerConnection() {
  Shutdown();
  Join();
}

ResultCode PeerConnection::Start() {
  // The first delivery thread before the reader, which alone adds more later.
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    ++liveDeliverers_;
    deliverers_.emplace_back(&PeerConnection::DeliverLoop, this);
  } catch (const std::system_error&) {
    --liveDeliverers_;
    readerDone_ = true;
    return KV_RESULT(moduleId_, 0, IpcErrResources);
  }
  try {
    reader_ = std::thread(&PeerConnection::ReadLoop, this);
  } catch (const std::system_error&) {
    readerDone_ = true;
    Shutdown();
    return KV_RESULT(moduleId_, 0, IpcErrResources);
  }
  return 0;
}

void PeerConnection::AddDelivererIfAllBusy() {
  if (queue_.size() <= idleDeliverers_ || deliverers_.size() >= kMaxDeliverers) return;
  try {
    ++liveDeliverers_;
    deliverers_.emplace_back(&PeerConnection::DeliverLoop, this);
  } catch (const std::system_error&) {
    --liveDeliverers_;  // the threads there are take the request in turn
  }
}

bool PeerConnection::Ended() const { return endedFlag_.load(std::memory_order_acquire); }

void PeerConnection::End(ResultCode code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) {
      ended_ = true;
      endCode_ = code;
      endedFlag_.store(true, std::memory_order_release);
    }
    for (auto& waiting : pending_) waiting.second->answered.notify_one();
  }
  work_.notify_all();
  stream_->Interrupt();
}

void PeerConnection::Shutdown() { End(KV_RESULT(moduleId_, 0, IpcErrClosed)); }

void PeerConnection::Join() {
  JoinUnlessSelf(reader_);
  for (auto& deliverer : deliverers_) JoinUnlessSelf(deliverer);
}

bool PeerConnection::WriteFrame(std::uint32_t kind, std::uint32_t id, ResultCode result,
                                const void* payload, std::uint32_t length) {
  FrameHeader header;
  header.kind = kind;
  header.requestId = id;
  header.result = result;
  header.length = length;
  std::uint8_t bytes[kFrameHeaderSize];
  EncodeFrameHeader(header, bytes);
  std::lock_guard<std::mutex> lock(writeMutex_);
  // One write per frame: the peer's reader wakes once for it, not once for the header and again
  // for the payload.
  if (stream_->WriteTwo(bytes, sizeof(bytes), payload, length)) return true;
  // Half a frame on the wire: the connection can never be framed again.
  stream_->Interrupt();
  return false;
}

bool PeerConnection::Attach() { return WriteFrame(FrameAttach, 0, 0, nullptr, 0); }

ResultCode PeerConnection::Call(const void* data, std::uint32_t size, void* reply, std::uint32_t* replySize) {
  if (size > kMaxPayload) return NoReply(replySize, KV_RESULT(moduleId_, 0, IpcErrTooLarge));
  std::shared_ptr<PendingCall> call;
  try {
    call = std::make_shared<PendingCall>();
  } catch (const std::bad_alloc&) {
    return NoReply(replySize, KV_RESULT(moduleId_, 0, IpcErrResources));
  }
  std::uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return NoReply(replySize, endCode_);
    id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    pending_[id] = call;
  }
  bool sent = WriteFrame(FrameRequest, id, 0, data, size);
  std::unique_lock<std::mutex> lock(mutex_);
  if (sent) call->answered.wait(lock, [&] { return call->done || ended_; });
  pending_.erase(id);
  if (!call->done) {
    if (replySize != nullptr) *replySize = 0;
    return ended_ ? endCode_ : KV_RESULT(moduleId_, 0, IpcErrConnectionLost);
  }
  lock.unlock();
  std::uint32_t capacity = replySize != nullptr ? *replySize : 0;
  std::uint32_t copied = std::min<std::uint32_t>(capacity, static_cast<std::uint32_t>(call->reply.size()));
  if (copied > 0 && reply != nullptr) std::memmove(reply, call->reply.data(), copied);
  if (replySize != nullptr) *replySize = reply != nullptr ? copied : 0;
  return call->result;
}

void PeerConnection::ReadLoop() {
  std::vector<std::uint8_t> chunk(kReadChunk);
  FrameReader frames;
  // Ends on the peer's end (a frame left half-read is truncated: same outcome), an error,
  // Shutdown, or a frame that cannot be framed (bad magic, unknown kind, over the maximum).
  for (;;) {
    long got = stream_->Read(chunk.data(), chunk.size());
    if (got <= 0) break;
    frames.Append(chunk.data(), static_cast<std::size_t>(got));
    Frame frame;
    DecodeStatus status;
    while ((status = frames.Next(&frame)) == DecodeStatus::Complete) Take(std::move(frame));
    if (status != DecodeStatus::NeedMore) break;
  }
  End(KV_RESULT(moduleId_, 0, IpcErrConnectionLost));
  readerDone_ = true;
}

void PeerConnection::Take(Frame&& frame) {
  switch (frame.header.kind) {
    case FrameReply: {
      std::shared_ptr<PendingCall> call;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto waiting = pending_.find(frame.header.requestId);
        if (waiting == pending_.end()) return;  // nobody asked: ignore
        call = waiting->second;
        call->result = frame.header.result;
        call->reply = std::move(frame.payload);
        call->done = true;
      }
      call->answered.notify_one();
      return;
    }
    case FrameAttach:
      attachOrder_ = ++g_attachCounter;
      return;
    case FrameRequest: {
      ResultCode refusal = 0;
      if (!handler_) {
        refusal = KV_RESULT(moduleId_, 0, IpcErrNoHandler);
      } else {
        std::unique_lock<std::mutex> lock(mutex_);
        if (queue_.size() >= kMaxQueuedRequests) {
          refusal = KV_RESULT(moduleId_, 0, IpcErrBusy);
        } else {
          queue_.push_back(std::move(frame));
          AddDelivererIfAllBusy();
          lock.unlock();
          work_.notify_one();
          return;
        }
      }
      WriteFrame(FrameReply, frame.header.requestId, refusal, nullptr, 0);
      return;
    }
  }
}

void PeerConnection::DeliverLoop() {
  std::unique_ptr<std::uint8_t[]> reply;
  for (;;) {
    Frame request;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++idleDeliverers_;
      work_.wait(lock, [&] { return ended_ || !queue_.empty(); });
      --idleDeliverers_;
      if (ended_) break;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!reply) reply.reset(new (std::nothrow) std::uint8_t[kMaxPayload]());
    if (!reply) {
      WriteFrame(FrameReply, request.header.requestId, KV_RESULT(moduleId_, 0, IpcErrResources), nullptr, 0);
      continue;
    }
    std::uint32_t replySize = kMaxPayload;
    ResultCode result = handler_(request.payload.data(), request.header.length, reply.get(), &replySize);
    // A failure carries no reply bytes: a handler that fails early rarely sets the count.
    std::uint32_t length = IsFailure(result) ? 0 : std::min(replySize, kMaxPayload);
    WriteFrame(FrameReply, request.header.requestId, result, reply.get(), length);
  }
  --liveDeliverers_;
}

}  // namespace kv::ipc
