#include "components/ipc/PeerConnection.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "components/ipc/IpcErrors.h"

namespace kv::ipc {
namespace {

// Requests waiting for the delivery thread; beyond this the peer is told IpcErrBusy.
constexpr std::size_t kMaxQueuedRequests = 8;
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
  try {
    reader_ = std::thread(&PeerConnection::ReadLoop, this);
  } catch (const std::system_error&) {
    readerDone_ = delivererDone_ = true;
    return KV_RESULT(moduleId_, 0, IpcErrResources);
  }
  try {
    deliverer_ = std::thread(&PeerConnection::DeliverLoop, this);
  } catch (const std::system_error&) {
    delivererDone_ = true;
    Shutdown();
    return KV_RESULT(moduleId_, 0, IpcErrResources);
  }
  return 0;
}

bool PeerConnection::Ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

void PeerConnection::End(ResultCode code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) {
      ended_ = true;
      endCode_ = code;
    }
  }
  changed_.notify_all();
  stream_->Interrupt();
}

void PeerConnection::Shutdown() { End(KV_RESULT(moduleId_, 0, IpcErrClosed)); }

void PeerConnection::Join() {
  JoinUnlessSelf(reader_);
  JoinUnlessSelf(deliverer_);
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
  if (stream_->Write(bytes, sizeof(bytes)) && (length == 0 || stream_->Write(payload, length))) return true;
  // Half a frame on the wire: the connection can never be framed again.
  stream_->Interrupt();
  return false;
}

bool PeerConnection::Attach() { return WriteFrame(FrameAttach, 0, 0, nullptr, 0); }

ResultCode PeerConnection::Call(const void* data, std::uint32_t size, void* reply, std::uint32_t* replySize) {
  if (size > kMaxPayload) return NoReply(replySize, KV_RESULT(moduleId_, 0, IpcErrTooLarge));
  PendingCall call;
  std::uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return NoReply(replySize, endCode_);
    id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    pending_[id] = &call;
  }
  bool sent = WriteFrame(FrameRequest, id, 0, data, size);
  std::unique_lock<std::mutex> lock(mutex_);
  if (sent) changed_.wait(lock, [&] { return call.done || ended_; });
  pending_.erase(id);
  if (!call.done) {
    if (replySize != nullptr) *replySize = 0;
    return ended_ ? endCode_ : KV_RESULT(moduleId_, 0, IpcErrConnectionLost);
  }
  lock.unlock();
  std::uint32_t capacity = replySize != nullptr ? *replySize : 0;
  std::uint32_t copied = std::min<std::uint32_t>(capacity, static_cast<std::uint32_t>(call.reply.size()));
  if (copied > 0 && reply != nullptr) std::memmove(reply, call.reply.data(), copied);
  if (replySize != nullptr) *replySize = reply != nullptr ? copied : 0;
  return call.result;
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
      std::lock_guard<std::mutex> lock(mutex_);
      auto waiting = pending_.find(frame.header.requestId);
      if (waiting == pending_.end()) return;  // nobody asked: ignore
      waiting->second->result = frame.header.result;
      waiting->second->reply = std::move(frame.payload);
      waiting->second->done = true;
      changed_.notify_all();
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
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.size() >= kMaxQueuedRequests) {
          refusal = KV_RESULT(moduleId_, 0, IpcErrBusy);
        } else {
          queue_.push_back(std::move(frame));
          changed_.notify_all();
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
      changed_.wait(lock, [&] { return ended_ || !queue_.empty(); });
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
  delivererDone_ = true;
}

}  // namespace kv::ipc
