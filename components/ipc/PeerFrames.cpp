// What the frames a connection reads mean: requests for the handler, replies for the Calls,
// attach frames; and reading more of them into room charged as it is reserved.
#include <algorithm>

#include "components/ipc/IpcErrors.h"
#include "components/ipc/PeerConnection.h"

namespace kv::ipc {
namespace {

std::atomic<std::uint64_t> g_attachCounter{0};

}  // namespace

PeerConnection::ReadOutcome PeerConnection::ReadFrames(Request* request, std::uint32_t callId,
                                                       Clock::time_point until) {
  // Ends on the peer's end (a frame left half-read is truncated: same outcome), an error,
  // Shutdown, a frame not whole in its time, or a frame that cannot be framed (bad magic,
  // unknown kind, over the maximum).
  ReadOutcome outcome = ReadOutcome::Broken;
  while (!TakeBufferedFrames(request, callId, &outcome) && ReadMore(until, &outcome)) {
  }
  return outcome;
}

bool PeerConnection::TakeBufferedFrames(Request* request, std::uint32_t callId,
                                        ReadOutcome* outcome) {
  FrameReader& frames = intake_.Frames();
  DecodeStatus status;
  FrameHeader header;
  const std::uint8_t* payload = nullptr;
  while ((status = frames.Peek(&header, &payload)) == DecodeStatus::Complete) {
    seenFrame_ = true;
    if (header.kind == FrameRequest && handler_) {
      request->charge.Settle(header.length);
      frames.Next(&request->frame);
      intake_.Settle();
      MarkActive();
      *outcome = ReadOutcome::Request;
      return true;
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
        if (!TakeReply(header, payload)) {
          *outcome = ReadOutcome::Broken;
          return true;
        }
        answered = callId != 0 && header.requestId == callId;
    }
    frames.Skip();
    if (answered || offered) {
      intake_.Settle();
      *outcome = answered ? ReadOutcome::Answered : ReadOutcome::Offered;
      return true;
    }
  }
  *outcome = ReadOutcome::Broken;
  return status != DecodeStatus::NeedMore;
}

bool PeerConnection::ReadMore(Clock::time_point until, ReadOutcome* outcome) {
  const std::size_t grant = intake_.ReserveRoom();
  const Clock::time_point due = intake_.Due();
  const Clock::time_point limit = std::min(until, due);
  // The peer's frame is late, not the caller's deadline, when its time ends first.
  const ReadOutcome late = due <= until ? ReadOutcome::Broken : ReadOutcome::TimedOut;
  if (grant == 0) {
    if (WaitForModuleRoom(limit, endedFlag_, kPartialFrameBytes)) return true;
    *outcome = Ended() || Clock::now() < limit ? ReadOutcome::Broken : late;
    return false;
  }
  std::size_t room = 0;
  std::uint8_t* space = intake_.Frames().Space(grant, &room);
  room = std::min(room, grant);
  long got;
  if (limit == Clock::time_point::max()) {
    got = stream_->Read(space, room);
  } else {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
    got = left.count() <= 0 ? Stream::kReadTimedOut : stream_->ReadWithin(space, room, left);
    if (got == Stream::kReadTimedOut) {
      *outcome = late;
      return false;
    }
  }
  if (got <= 0) {
    *outcome = ReadOutcome::Broken;
    return false;
  }
  intake_.Frames().Commit(static_cast<std::size_t>(got));
  return true;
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

}  // namespace kv::ipc
