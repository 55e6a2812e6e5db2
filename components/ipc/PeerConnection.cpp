#include "components/ipc/PeerConnection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "components/ipc/IpcErrors.h"

namespace kv::ipc {
namespace {

// The least room a read is given; a frame begun gets room for all of its rest.
constexpr std::size_t kReadRoom = 4 * 1024;
// A thread keeps the room of the largest request it served up to this size.
constexpr std::size_t kKeptPayload = 64 * 1024;
// How often a reader at the module's budget looks again: other connections free it.
constexpr std::chrono::milliseconds kModuleRoomPoll{20};

// The connection whose thread this is, so that a Join on that very thread does not wait for it.
thread_local const PeerConnection* t_connection = nullptr;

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

PeerConnection::PeerConnection(std::unique_ptr<Stream> stream, std::uint32_t moduleId,
                               Handler handler)
    : moduleId_(moduleId), handler_(std::move(handler)), stream_(std::move(stream)) {}

PeerConnection::~PeerConnection() {
  Shutdown();
  Join();
}

ResultCode PeerConnection::Start() {
  // One thread takes the reading turn; a spare is added when the first request comes.
  std::unique_lock<std::mutex> lock(mutex_);
  if (StartThread()) return 0;
  lock.unlock();
  Shutdown();
  return KV_RESULT(moduleId_, 0, IpcErrResources);
}

// Under mutex_: within this connection's and the module's budget of threads.
bool PeerConnection::StartThread() {
  if (liveThreads_.load() >= kMaxDeliverers || Load().threads.load() >= kProcessThreads)
    return false;
  ++liveThreads_;
  ++Load().threads;
  try {
    std::thread thread(&PeerConnection::WorkLoop, this);
    for (std::thread& slot : threads_) {
      if (!slot.joinable()) {
        slot = std::move(thread);
        return true;
      }
    }
    threads_.push_back(std::move(thread));
  } catch (const std::exception&) {
    --liveThreads_;
    --Load().threads;
    return false;
  }
  return true;
}

bool PeerConnection::AddSpareIfNone() {
  if (ended_) return false;
  if (liveThreads_.load() > serving_ + (reading_ ? 1 : 0) + queue_.size()) return true;
  return StartThread();
}

// A spare whose wait timed out is not needed: another thread holds the reading turn and
// nothing is queued. The next request starts a thread again.
bool PeerConnection::RetireIfSpare() {
  if (!reading_ || !queue_.empty()) return false;
  for (std::thread& slot : threads_) {
    if (slot.joinable() && slot.get_id() == std::this_thread::get_id()) slot.detach();
  }
  return true;
}

bool PeerConnection::OverBudget() const {
  return serving_ + queue_.size() >= kMaxRequestsInProgress ||
         requestBytes_ >= kConnectionRequestBytes ||
         Load().requestBytes.load() >= kProcessRequestBytes;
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
  room_.notify_all();
  stream_->Interrupt();
}

void PeerConnection::Shutdown() { End(KV_RESULT(moduleId_, 0, IpcErrClosed)); }

void PeerConnection::Join() {
  // Threads are added until the connection ends, so the list is looked at afresh each time.
  for (std::size_t i = 0;; ++i) {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (i >= threads_.size()) break;
      thread = std::move(threads_[i]);
    }
    JoinUnlessSelf(thread);
  }
  // Retired threads were detached: each says when it is done with this object.
  std::size_t self = t_connection == this ? 1 : 0;
  std::unique_lock<std::mutex> lock(mutex_);
  threadsDone_.wait(lock, [&] { return liveThreads_.load() <= self; });
}

void PeerConnection::TrimIdle() {
  std::vector<ReplyBuffer> idle;
  std::lock_guard<std::mutex> lock(mutex_);
  if (serving_ == 0 && queue_.empty()) idle.swap(replies_);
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
  // The peer's answer says the attach is in effect there: the listening side's next Send comes
  // here.
  return Exchange(FrameAttach, payload, group != 0 ? kAttachGroupSize : 0, nullptr, nullptr,
                  kCallDeadline) == 0;
}

ResultCode PeerConnection::Call(const void* data, std::uint32_t size, void* reply,
                                std::uint32_t* replySize, std::chrono::milliseconds deadline) {
  return Exchange(FrameRequest, data, size, reply, replySize, deadline);
}

ResultCode PeerConnection::Exchange(std::uint32_t kind, const void* data, std::uint32_t size,
                                    void* reply, std::uint32_t* replySize,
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
  bool sent = WriteFrame(kind, id, 0, data, size);
  std::unique_lock<std::mutex> lock(mutex_);
  call->sent = true;
  bool inTime =
      !sent || call->answered.wait_until(lock, until, [&] { return call->done || ended_; });
  // Once the call leaves the table no reply can reach its buffer.
  pending_.erase(id);
  --callsInFlight_;
  if (!call->done) {
    if (replySize != nullptr) *replySize = 0;
    if (ended_) return endCode_;
    return inTime ? KV_RESULT(moduleId_, 0, IpcErrConnectionLost)
                  : KV_RESULT(moduleId_, 0, IpcErrTimedOut);
  }
  lock.unlock();
  if (!call->early.empty()) std::memmove(reply, call->early.data(), call->early.size());
  if (replySize != nullptr) *replySize = call->copied;
  return call->result;
}

void PeerConnection::WorkLoop() {
  t_connection = this;
  Frame request;  // kept, so that its payload's room is reused
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    bool woken = work_.wait_for(lock, kSpareIdleTime,
                                [&] { return ended_ || !queue_.empty() || !reading_; });
    if (ended_) break;
    if (!woken) {
      if (RetireIfSpare()) break;
      continue;
    }
    if (!queue_.empty()) {
      request = std::move(queue_.front());
      queue_.pop_front();
      ++serving_;
      ++Load().handlers;
      ++Load().handlersEver;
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
    if (request.payload.capacity() > kKeptPayload)
      std::vector<std::uint8_t>().swap(request.payload);
    lock.lock();
    if (reply) replies_.push_back(std::move(reply));
    Served(request);
  }
  --liveThreads_;
  --Load().threads;
  // The last touch of this object by a retired (detached) thread: Join waits for it.
  threadsDone_.notify_all();
}

// Under mutex_: the request's handler is done; the reader may be waiting for the room.
void PeerConnection::Served(const Frame& request) {
  --serving_;
  --Load().handlers;
  requestBytes_ -= request.header.length;
  Load().requestBytes -= request.header.length;
  room_.notify_one();
}

// Holds the reading turn until a request is read and another thread can take the turn over, and
// returns in the handler's count; false when the connection is done for. Requests already behind it
// in the buffer (a peer that multiplexes) go to spare threads while this one reads on: handing the
// turn over for each of them would put a thread wake-up between one request and the next.
bool PeerConnection::LeadUntilHandedOver(std::unique_lock<std::mutex>& lock, Frame* request) {
  reading_ = true;
  for (;;) {
    // A peer at its budget is not read: its requests wait in the socket. The module's budget is
    // freed by other connections, so it is looked at again now and then.
    while (!ended_ && OverBudget()) room_.wait_for(lock, kModuleRoomPoll);
    if (ended_) {
      reading_ = false;
      return false;
    }
    lock.unlock();
    bool got = ReadRequest(request);
    if (!got) End(KV_RESULT(moduleId_, 0, IpcErrConnectionLost));
    bool more = got && frames_.HasWholeFrame();
    lock.lock();
    if (!got || ended_) {
      reading_ = false;
      return false;
    }
    requestBytes_ += request->header.length;
    Load().requestBytes += request->header.length;
    if (!more && (AddSpareIfNone() || serving_ == 0)) break;
    // Requests behind this one, or no thread to be had while others are in handlers: this one
    // waits for a thread and the reading goes on here, so replies keep reaching their Calls.
    queue_.push_back(std::move(*request));
    bool free = AddSpareIfNone();
    lock.unlock();
    if (free) work_.notify_one();
    lock.lock();
  }
  // In handler from this moment, so that no thread counts it as free to read on.
  reading_ = false;
  ++serving_;
  ++Load().handlers;
  ++Load().handlersEver;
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
      seenFrame_ = true;
      if (header.kind == FrameRequest && handler_) {
        frames_.Next(request);
        return true;
      }
      switch (header.kind) {
        case FrameRequest:
          WriteFrame(FrameReply, header.requestId, KV_RESULT(moduleId_, 0, IpcErrNoHandler),
                     nullptr, 0);
          break;
        case FrameAttach:
          attachGroup_ = AttachGroupOf(payload, header.length);
          attachOrder_ = ++g_attachCounter;
          if (header.requestId != 0) WriteFrame(FrameReply, header.requestId, 0, nullptr, 0);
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
    long got =
        missing >= kReadRoom ? stream_->ReadExactly(space, missing) : stream_->Read(space, room);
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
    WriteFrame(FrameReply, request.header.requestId, KV_RESULT(moduleId_, 0, IpcErrResources),
               nullptr, 0);
    return;
  }
  std::uint32_t replySize = kMaxPayload;
  ResultCode result =
      handler_(request.payload.data(), request.header.length, reply->get(), &replySize);
  // A failure carries no reply bytes: a handler that fails early rarely sets the count.
  std::uint32_t length = IsFailure(result) ? 0 : std::min(replySize, kMaxPayload);
  WriteFrame(FrameReply, request.header.requestId, result, reply->get(), length);
}

}  // namespace kv::ipc
