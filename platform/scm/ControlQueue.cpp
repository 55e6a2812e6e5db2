// The controls a monitor relays, one at a time.
#include "platform/scm/ControlQueue.h"

#include "platform/scm/MonitorCallers.h"

namespace kv::scm {

void ControlQueue::Add(int fd, DWORD control, DWORD eventType, ServiceChild* child) {
  queue_.push_back(Pending{fd, control, eventType});
  DispatchNext(child);
}

void ControlQueue::OnResult(uint32_t sequence, DWORD handlerResult, ServiceChild* child) {
  if (!inFlight_ || sequence != sequence_) return;
  reply_(current_.fd, 0, handlerResult);
  inFlight_ = false;
  DispatchNext(child);
}

void ControlQueue::CheckTimeout(int64_t nowMs, ServiceChild* child) {
  if (!inFlight_ || nowMs <= deadline_) return;
  // The late result, if one comes, no longer matches the sequence number.
  reply_(current_.fd, ERROR_SERVICE_REQUEST_TIMEOUT, 0);
  inFlight_ = false;
  DispatchNext(child);
}

void ControlQueue::EndAll(DWORD inFlightError) {
  if (inFlight_) reply_(current_.fd, inFlightError, 0);
  inFlight_ = false;
  for (const Pending& pending : queue_) reply_(pending.fd, ERROR_SERVICE_NOT_ACTIVE, 0);
  queue_.clear();
}

void ControlQueue::DispatchNext(ServiceChild* child) {
  while (!inFlight_ && !queue_.empty()) {
    Pending next = queue_.front();
    queue_.pop_front();
    DWORD refusal = child->channel() < 0 ? ERROR_SERVICE_NOT_ACTIVE : refusal_(next.control);
    if (refusal != 0) {
      reply_(next.fd, refusal, 0);
      continue;
    }
    ChannelMessage message{};
    message.magic = kProtocolMagic;
    message.type = kChannelControl;
    message.sequence = ++sequence_;
    message.control = next.control;
    message.eventType = next.eventType;
    if (!child->Send(message)) {
      reply_(next.fd, ERROR_SERVICE_NOT_ACTIVE, 0);
      continue;
    }
    current_ = next;
    inFlight_ = true;
    deadline_ = MonotonicMs() + timeoutMs_;
  }
}

}  // namespace kv::scm
