// Who reads a connection: the reading turn, the spare threads that take it and the requests
// queued for them, and the waits for budget room before a read.
#include <algorithm>

#include "components/ipc/IpcErrors.h"
#include "components/ipc/PeerConnection.h"

namespace kv::ipc {
namespace {

// A thread keeps the room of the largest request it served up to this size.
constexpr std::size_t kKeptPayload = 64 * 1024;

// The connection whose thread this is, so that a Join on that very thread does not wait for it.
thread_local const PeerConnection* t_connection = nullptr;

}  // namespace

bool PeerConnection::OverBudget() const {
  return turn_.InProgress() >= kMaxRequestsInProgress ||
         requestBytes_.load() >= kConnectionRequestBytes;
}

bool PeerConnection::WaitForRoom(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
  while (!ended_) {
    if (OverBudget()) {
      if (!WaitUntil(room_, lock, until, [&] { return ended_ || !OverBudget(); })) return false;
      // This connection's own handlers were waited for, not its peer: a frame begun is given
      // its time anew.
      intake_.RestartClock();
      continue;
    }
    if (Load().requestBytes.load() < kProcessRequestBytes) return true;
    // Other connections' handlers free the module's budget: waited for without this lock, and,
    // with a frame begun (which holds some of it), no longer than that frame's time.
    lock.unlock();
    bool room = WaitForModuleRoom(std::min(until, intake_.Due()), endedFlag_);
    lock.lock();
    if (!room) return false;
  }
  return false;
}

void PeerConnection::EndIfFrameLate(std::unique_lock<std::mutex>& lock) {
  if (ended_ || Clock::now() < intake_.Due()) return;
  lock.unlock();
  End(KV_RESULT(moduleId_, 0, IpcErrConnectionLost));
  lock.lock();
}

void PeerConnection::Join() { turn_.Join(t_connection == this); }

bool PeerConnection::ReadForCall(std::unique_lock<std::mutex>& lock, CallTable::Call& call,
                                 Clock::time_point until) {
  turn_.Take();
  intake_.RestartClock();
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
  turn_.Queue(request);
  if (AddSpareIfNone()) turn_.Work().notify_one();
}

void PeerConnection::LetGoOfTurn(bool wakeThreads, std::uint32_t except) {
  // Frames already read are the next holder's; one whole waits for a thread.
  if (intake_.Frames().HasWholeFrame()) AddSpareIfNone();
  turn_.LetGo();
  if (CallTable::Call* waiting = calls_.Waiting(except)) waiting->answered.notify_one();
  if (wakeThreads) turn_.Work().notify_one();
}

void PeerConnection::WorkLoop() {
  t_connection = this;
  Request request{Frame{}, RequestCharge(&requestBytes_)};  // kept: its payload's room is reused
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    bool woken = WaitUntil(turn_.Work(), lock, Clock::now() + kSpareIdleTime,
                           [&] { return ended_ || turn_.HasQueued() || TurnFreeForThreads(); });
    if (ended_) break;
    if (!woken) {
      if (turn_.RetireIfSpare(callLink_.load())) break;
      continue;
    }
    if (turn_.HasQueued()) {
      turn_.TakeQueued(&request);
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
  turn_.Exit();
}

// Under mutex_: the request's handler is done; the reader may be waiting for the room.
void PeerConnection::Served(Request* request) {
  turn_.EndHandler();
  request->charge.Settle(0);
  MarkActive();
  room_.notify_one();
}

// Holds the reading turn until a request is read and returns in the handler's count; false when
// the connection is done for or has become a call link. Requests already behind it in the buffer
// (a peer that multiplexes or pipelines) go to spare threads while this one reads on: handing
// the turn over for each of them would put a thread wake-up between one request and the next.
bool PeerConnection::LeadUntilHandedOver(std::unique_lock<std::mutex>& lock, Request* request) {
  turn_.Take();
  intake_.RestartClock();
  bool handedOver = false;
  for (;;) {
    // A peer at its budget is not read: its requests wait in the socket. A frame begun is not
    // waited for beyond its time.
    if (!WaitForRoom(lock, Clock::time_point::max())) {
      EndIfFrameLate(lock);
      turn_.LetGo();
      return false;
    }
    lock.unlock();
    ReadOutcome got = ReadFrames(request, 0, Clock::time_point::max());
    if (got == ReadOutcome::Broken) End(KV_RESULT(moduleId_, 0, IpcErrConnectionLost));
    bool more = got == ReadOutcome::Request &&
                (intake_.Frames().HasWholeFrame() ||
                 (serving_ == Serving::Inline && intake_.Frames().HasPartialFrame()));
    lock.lock();
    if (got == ReadOutcome::Offered && !ended_) {
      // From now on only the callers read: this thread ends.
      LetGoOfTurn(false);
      return false;
    }
    if (got != ReadOutcome::Request || ended_) {
      turn_.LetGo();
      return false;
    }
    if (!more && serving_ == Serving::Inline) break;
    if (!more && AddSpareIfNone()) {
      handedOver = true;
      break;
    }
    if (!more && turn_.Handling() == 0) break;
    // Requests behind this one, or no thread to be had while others are in handlers: this one
    // waits for a thread and the reading goes on here, so replies keep reaching their Calls.
    turn_.Queue(request);
    bool free = AddSpareIfNone();
    lock.unlock();
    if (free) turn_.Work().notify_one();
    lock.lock();
  }
  // In handler from this moment, so that no thread counts it as free to read on.
  turn_.BeginHandler();
  if (handedOver) {
    turn_.LetGo();
    lock.unlock();
    turn_.Work().notify_one();
    lock.lock();
  } else {
    // Nobody reads while this handler runs unless a Call needs its reply.
    LetGoOfTurn(false);
  }
  return true;
}

}  // namespace kv::ipc
