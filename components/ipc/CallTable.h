// The calls a connection has sent and not yet seen answered. Each has its own wake-up, so a reply
// wakes its caller and no other, and the reply is copied straight into the caller's buffer, once
// the request is out (the buffer may be the request's) and while the call is in the table, so
// the buffer is never touched once the call has left it. A reply that comes before its caller
// has seen the request out waits in early. Not locked itself: the connection's mutex guards it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "components/ipc/Frame.h"
#include "framework/ResultCode.h"

namespace kv::ipc {

class CallTable {
 public:
  struct Call {
    std::uint32_t id = 0;
    bool done = false;
    bool sent = false;
    ResultCode result = 0;
    void* buffer = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t copied = 0;
    std::vector<std::uint8_t> early;
    std::condition_variable answered;
  };

  // A new call for a reply of at most capacity bytes into buffer; null when it cannot be had.
  std::shared_ptr<Call> Add(void* buffer, std::uint32_t capacity);
  // Once it has left, no reply reaches its buffer.
  void Remove(std::uint32_t id);
  // Takes the reply into its call and returns that call for its caller to be woken, after the
  // lock is let go. Null when no call waits for it: a call already answered keeps its first
  // answer, and a reply to an id not in flight is dropped; either is a stray.
  std::shared_ptr<Call> Answer(const FrameHeader& header, const std::uint8_t* payload);
  // Strays that no call left unanswered can explain (each such call may still see its late
  // reply come once).
  std::size_t Unexplained() const { return unexplained_; }
  // A call other than except whose request is out and which still waits for its reply; null
  // when none.
  Call* Waiting(std::uint32_t except) const;
  void WakeAll();
  // Calls in the table; read without the lock.
  std::size_t Count() const { return count_.load(); }

 private:
  std::uint32_t nextId_ = 1;
  std::size_t lateReplies_ = 0;  // calls that left unanswered: replies that may still come
  std::size_t unexplained_ = 0;
  std::map<std::uint32_t, std::shared_ptr<Call>> calls_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace kv::ipc
