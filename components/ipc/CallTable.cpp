// The calls in flight on one connection and how a reply reaches its caller.
#include "components/ipc/CallTable.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kv::ipc {

// Follows each call from Add to Remove and matches replies to it by request id. Answer records the
// result and puts the payload in the caller's buffer or in early, depending on sent. Calls are
// shared pointers, so one that Answer returned stays valid after its removal from the table.
std::shared_ptr<CallTable::Call> CallTable::Add(void* buffer, std::uint32_t capacity) {
  std::shared_ptr<Call> call;
  try {
    call = std::make_shared<Call>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  call->buffer = buffer;
  call->capacity = buffer != nullptr ? capacity : 0;
  call->id = nextId_++;
  // When the counter wraps past 0xFFFFFFFF it skips 0, so no call gets that id.
  if (nextId_ == 0) nextId_ = 1;
  calls_[call->id] = call;
  ++count_;
  return call;
}

void CallTable::Remove(std::uint32_t id) {
  auto call = calls_.find(id);
  if (call == calls_.end()) return;
  if (!call->second->done) ++lateReplies_;
  calls_.erase(call);
  --count_;
}

std::shared_ptr<CallTable::Call> CallTable::Answer(const FrameHeader& header,
                                                   const std::uint8_t* payload) {
  auto waiting = calls_.find(header.requestId);
  if (waiting == calls_.end() || waiting->second->done) {
    if (lateReplies_ > 0) {
      --lateReplies_;
    } else {
      ++unexplained_;
    }
    return nullptr;
  }
  std::shared_ptr<Call> call = waiting->second;
  call->result = header.result;
  call->copied = std::min(call->capacity, header.length);
  if (call->copied > 0 && call->sent) {
    std::memmove(call->buffer, payload, call->copied);
  } else if (call->copied > 0) {
    call->early.assign(payload, payload + call->copied);
  }
  call->done = true;
  return call;
}

CallTable::Call* CallTable::Waiting(std::uint32_t except) const {
  for (const auto& entry : calls_) {
    if (entry.first != except && entry.second->sent && !entry.second->done)
      return entry.second.get();
  }
  return nullptr;
}

void CallTable::WakeAll() {
  for (auto& entry : calls_) entry.second->answered.notify_one();
}

}  // namespace kv::ipc
