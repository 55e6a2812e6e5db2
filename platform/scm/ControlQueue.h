// Internal to KvPlatform: the controls a service monitor relays to its service, one at a time
// and in the order they came, each bounded by the control time-out (30 s as on Windows): one
// whose handler has not returned by then fails with ERROR_SERVICE_REQUEST_TIMEOUT and the next
// one goes. Each control is looked at again when its turn comes, as the state may have moved on.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>

#include "platform/Win32.h"
#include "platform/scm/ServiceChild.h"

namespace kv::scm {

class ControlQueue {
 public:
  // Answers a caller (the control's error, 0 when delivered, and the handler's result).
  using Reply = std::function<void(int fd, DWORD error, DWORD handlerResult)>;
  // 0 when the control may go to the handler now; else the error its caller gets.
  using Refusal = std::function<DWORD(DWORD control)>;

  ControlQueue(Reply reply, Refusal refusal, DWORD timeoutMs)
      : reply_(std::move(reply)), refusal_(std::move(refusal)), timeoutMs_(timeoutMs) {}

  // A caller's control, sent as soon as the ones before it are done.
  void Add(int fd, DWORD control, DWORD eventType, ServiceChild* child);
  // The service's kChannelControlResult; a late one (of a control that timed out) is ignored.
  void OnResult(uint32_t sequence, DWORD handlerResult, ServiceChild* child);
  // Fails the control in flight once its time is up, and sends the next.
  void CheckTimeout(int64_t nowMs, ServiceChild* child);
  // The service has gone: the control in flight gets inFlightError, the queued ones
  // ERROR_SERVICE_NOT_ACTIVE.
  void EndAll(DWORD inFlightError);

 private:
  struct Pending {
    int fd;
    DWORD control;
    DWORD eventType;
  };
  void DispatchNext(ServiceChild* child);

  Reply reply_;
  Refusal refusal_;
  DWORD timeoutMs_;
  std::deque<Pending> queue_;
  Pending current_{-1, 0, 0};
  bool inFlight_ = false;
  uint32_t sequence_ = 0;
  int64_t deadline_ = 0;
};

}  // namespace kv::scm
