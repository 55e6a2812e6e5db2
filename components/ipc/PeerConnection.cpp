#include "components/ipc/PeerConnection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "components/ipc/IpcErrors.h"

namespace kv::ipc {
namespace {

// Requests waiting for a delivery thread; beyond this the peer is told IpcErrBusy. Above the
// number of connections a relay serves, so that relayed callers are queued, not refused.
constexpr std::size_t kMaxQueuedRequests = 256;
// The least room a read is given; a frame begun gets room for all of its rest.
constexpr std::size_t kReadRoom = 4 * 1024;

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
  // One thread to take the reading turn and one spare for the first request.
  std::unique_lock<std::mutex> lock(mutex_);
  for (int i = 0; i < 2; ++i) {
    try {
      ++liveThreads_;
      threads_.emplace_back(&PeerConnection::WorkLoop, this);
    } catch (const std::system_error&) {
      --liveThreads_;
      lock.unlock();
      Shutdown();
      return KV_RESULT(moduleId_, 0, IpcErrResources);
    }
  }
  return 0;
}

bool PeerConnection::AddSpareIfNone() {
  if (ended_) return false;
  if (liveThreads_.load() > serving_ + (reading_ ? 1 : 0) + queue_.size()) return true;
  if (threads_.size() >= kMaxDeliverers) return false;
  try {
    ++liveThreads_;
    threads_.emplace_back(&PeerConnection::WorkLoop, this);
  } catch (const std::system_error&) {
    --liveThreads_;
    return false;
  }
  return true;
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
  // Threads are added until the connection ends, so the list is looked at afresh each time.
  for (std::size_t i = 0;; ++i) {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (i >= threads_.size()) return;
      thread = std::move(threads_[i]);
    }
    JoinUnlessSelf(thread);
  }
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

bool PeerConnection::Attach(std::uint64_t group) {
  std::uint8_t payload[kAttachGroupSize];
  EncodeAttachGroup(group, payload);
  return WriteFrame(FrameAttach, 0, 0, payload, group != 0 ? kAttachGroupSize : 0);
}

ResultCode PeerConnection::Call(const void* data, std::uint32_t size, void* reply, std::uint32_t* replySize,
                                std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  if (size > kMaxPayload) return NoReply(replySize, KV_RESULT(moduleId_, 0, IpcErrTooLarge));
  std::shared_ptr<PendingCall> call;
  try {
    call = std::make_shared<PendingCall>();
  } catch (const std::bad_alloc&) {
    return NoReply(replySize, KV_RESULT(moduleId_, 0, IpcErrResources));
  }
  // None are asked for without a buffer.
  call->buffer = reply;
  call->capacity = reply != nullptr && replySize != nullptr ? *replySize : 0;
  std::uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return NoReply(replySize, endCode_);
    id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    pending_[id] = call;
    ++callsInFlight_;
  }
  bool sent = WriteFrame(FrameRequest, id, 0, data, size);
  std::unique_lock<std::mutex> lock(mutex_);
  call->sent = true;
  bool inTime = !sent || call->answered.wait_until(lock, until, [&] { return call->done || ended_; });
  // Once the call leaves the table no reply can reach its buffer.
  pending_.erase(id);
  --callsInFlight_;
  if (!call->done) {
    if (replySize != nullptr) *replySize = 0;
    if (ended_) return endCode_;
    return inTime ? KV_RESULT(moduleId_, 0, IpcErrConnectionLost) : KV_RESULT(moduleId_, 0, IpcErrTimedOut);
  }
  lock.unlock();
  if (!call->early.empty()) std::memmove(reply, call->early.data(), call->early.size());
  if (replySize != nullptr) *replySize = call->copied;
  return call->result;
}

void PeerConnection::WorkLoop() {
  Frame request;  // kept, so that its payload's room is reused
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return ended_ || !queue_.empty() || !reading_; });
    if (ended_) break;
    if (!queue_.empty()) {
      request = std::move(queue_.front());
      queue_.pop_front();
      ++serving_;
    } else if (!LeadUntilHandedOver(lock, &request)) {
      break;
    }
    // Threads take turns, so reply buffers go with the handler in progress rather than with the
    // thread: a connection holds as many as it has handlers running at once.
    ReplyBuffer reply;
    if (!replies_.empty()) {
      reply = std::move(replies_.back());
      replies_.pop_back();
    }
    lock.unlock();
    Serve(request, &reply);
    lock.lock();
    if (reply) replies_.push_back(std::move(reply));
    --serving_;
  }
  lock.unlock();
  --liveThreads_;
}

// Holds the reading turn until a request is read and another thread can take the turn over, and
// returns in the handler's count; false when the connection is done for. Requests already behind it in the buffer (a peer that
// multiplexes) go to spare threads while this one reads on: handing the turn over for each of
// them would put a thread wake-up between one request and the next.
bool PeerConnection::LeadUntilHandedOver(std::unique_lock<std::mutex>& lock, Frame* request) {
  reading_ = true;
  for (;;) {
    lock.unlock();
    bool got = ReadRequest(request);
    if (!got) End(KV_RESULT(moduleId_, 0, IpcErrConnectionLost));
    bool more = got && frames_.HasWholeFrame();
    lock.lock();
    if (!got || ended_) {
      reading_ = false;
      return false;
    }
    if (!more && (AddSpareIfNone() || serving_ == 0)) break;
    // Requests behind this one, or no thread to be had while others are in handlers: this one
    // waits for a thread and the reading goes on here, so replies keep reaching their Calls.
    if (queue_.size() >= kMaxQueuedRequests) {
      lock.unlock();
      WriteFrame(FrameReply, request->header.requestId, KV_RESULT(moduleId_, 0, IpcErrBusy), nullptr, 0);
      lock.lock();
      continue;
    }
    queue_.push_back(std::move(*request));
    bool free = AddSpareIfNone();
    lock.unlock();
    if (free) work_.notify_one();
    lock.lock();
  }
  // In handler from this moment, so that no thread counts it as free to read on.
  reading_ = false;
  ++serving_;
  lock.unlock();
  work_.notify_one();
  lock.lock();
  return true;
}

bool PeerConnection::ReadRequest(Frame* request) {
  // Ends on the peer's end (a frame left half-read is truncated: same outcome), an error,
  // Shutdown, or a frame that cannot be framed (bad magic, unknown kind, over the maximum).
  for (;;) {
    DecodeStatus status;
    FrameHeader header;
    const std::uint8_t* payload = nullptr;
    while ((status = frames_.Peek(&header, &payload)) == DecodeStatus::Complete) {
      if (header.kind == FrameRequest && handler_) {
        frames_.Next(request);
        return true;
      }
      switch (header.kind) {
        case FrameRequest:
          WriteFrame(FrameReply, header.requestId, KV_RESULT(moduleId_, 0, IpcErrNoHandler), nullptr, 0);
          break;
        case FrameAttach:
          attachGroup_ = AttachGroupOf(payload, header.length);
          attachOrder_ = ++g_attachCounter;
          break;
        default:
          TakeReply(header, payload);
      }
      frames_.Skip();
    }
    if (status != DecodeStatus::NeedMore) return false;
    std::size_t room = 0;
    std::uint8_t* space = frames_.Space(kReadRoom, &room);
    std::size_t missing = frames_.Missing();
    long got = missing >= kReadRoom ? stream_->ReadExactly(space, missing) : stream_->Read(space, room);
    if (got <= 0) return false;
    frames_.Commit(static_cast<std::size_t>(got));
  }
}

void PeerConnection::TakeReply(const FrameHeader& header, const std::uint8_t* payload) {
  std::shared_ptr<PendingCall> call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto waiting = pending_.find(header.requestId);
    if (waiting == pending_.end()) return;  // nobody asked: ignore
    call = waiting->second;
    call->result = header.result;
    call->copied = std::min(call->capacity, header.length);
    if (call->copied > 0 && call->sent) {
      std::memmove(call->buffer, payload, call->copied);
    } else if (call->copied > 0) {
      call->early.assign(payload, payload + call->copied);
    }
    call->done = true;
  }
  call->answered.notify_one();
}

void PeerConnection::FreeBuffer::operator()(std::uint8_t* buffer) const { std::free(buffer); }

void PeerConnection::Serve(const Frame& request, ReplyBuffer* reply) {
  if (!*reply) reply->reset(static_cast<std::uint8_t*>(std::calloc(kMaxPayload, 1)));
  if (!*reply) {
    WriteFrame(FrameReply, request.header.requestId, KV_RESULT(moduleId_, 0, IpcErrResources), nullptr, 0);
    return;
  }
  std::uint32_t replySize = kMaxPayload;
  ResultCode result = handler_(request.payload.data(), request.header.length, reply->get(), &replySize);
  // A failure carries no reply bytes: a handler that fails early rarely sets the count.
  std::uint32_t length = IsFailure(result) ? 0 : std::min(replySize, kMaxPayload);
  WriteFrame(FrameReply, request.header.requestId, result, reply->get(), length);
}

}  // namespace kv::ipc
