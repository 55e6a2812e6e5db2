// Commands for the product's worker: notifications over one-shot Transmit connections, and the
// running-task query on the relay's Dispatch transport.
#include "agent/Service.h"
#include "framework/CommandPacket.h"
#include "framework/ComponentLoader.h"

namespace {

// The steps of Service::TransmitCmd. With a tracker, a stop can end the send under way, and a
// command that comes once the stop has begun is not sent at all; either way *endedByStop (when
// given) says so.
ResultCode SendOverNewConnection(void* packet, std::uint32_t size, void* reply,
                                 std::uint32_t* replySize, CommandsInFlight* tracker,
                                 bool* endedByStop) {
  bool stopped = false;
  ITransmit* connection = CreateTransmit();
  if (connection == nullptr) return KV_AGENT_RESULT(ErrUnavailable);
  auto* command = static_cast<CommandPacket*>(packet);
  if (command != nullptr && PacketTimeout(*command) == 0)
    SetPacketTimeout(command, kDefaultCommandTimeoutMs);
  ResultCode code = connection->Open(0, nullptr, nullptr, 0);
  if (IsFailure(code)) {
    KV_TRACE_FAILURE(L"Service::TransmitCmd", code);
  } else if (tracker != nullptr && !tracker->Begin(connection)) {
    code = KV_AGENT_RESULT(ErrStopping);
    stopped = true;
    KV_TRACE_FAILURE(L"Service::TransmitCmd", code);
  } else {
    code = connection->Send(packet, size, reply, replySize);
    if (tracker != nullptr) stopped = tracker->Finish(connection);
    if (IsFailure(code)) KV_TRACE_FAILURE(L"Service::TransmitCmd", code);
  }
  connection->Release();
  if (endedByStop != nullptr) *endedByStop = stopped;
  return code;
}

}  // namespace

ResultCode Service::TransmitCmd(void* packet, std::uint32_t size, void* reply,
                                std::uint32_t* replySize) {
  return SendOverNewConnection(packet, size, reply, replySize, nullptr, nullptr);
}

struct Notification {
  std::uint32_t command;
  const wchar_t* function;
  const wchar_t* leaveLine;
};

namespace {

constexpr Notification kLogOn{CommandLogOn, L"Service::OnLogOn",
                              L"Agent->OnLogOn: LEAVE Ret=0x%x\n"};
constexpr Notification kLogOut{CommandLogOff, L"Service::OnLogOut",
                               L"Agent->OnLogOut: LEAVE Ret=0x%x\n"};
constexpr Notification kStartup{CommandStartup, L"Service::OnStartup",
                                L"Agent->OnStartup: LEAVE Ret=0x%x\n"};
constexpr Notification kShutDown{CommandShutDown, L"Service::OnShutDown",
                                 L"Agent->OnShutDown: LEAVE Ret=0x%x\n"};

}  // namespace

// The notifications go out only while the relay is up, although not through it. relayDown is
// the caller's own code for that case; once, when given, allows one send per process.
ResultCode Service::Notify(const Notification& notification, ResultCode relayDown,
                           std::atomic<BOOL>* once, bool* endedByStop) {
  ResultCode code = relayDown;
  if (RelayUp()) {
    if (once != nullptr && once->exchange(1) != 0) return 0;
    CommandPacket packet;
    InitCommandPacket(&packet, notification.command);
    std::uint32_t replySize = kCommandPacketSize;
    code = SendOverNewConnection(&packet, kCommandPacketSize, &packet, &replySize, &commands_,
                                 endedByStop);
    if (IsFailure(code)) KV_TRACE_FAILURE(notification.function, code);
  }
  if (IsFailure(code)) KV_TRACE(notification.leaveLine, code);
  return code;
}

ResultCode Service::OnLogOn() { return Notify(kLogOn, KV_RELAY_DOWN(), &bLoggedOnSent, nullptr); }
ResultCode Service::OnLogOut() { return Notify(kLogOut, KV_RELAY_DOWN(), nullptr, nullptr); }
ResultCode Service::OnStartup() { return OnStartup(nullptr); }
ResultCode Service::OnStartup(bool* endedByStop) {
  return Notify(kStartup, KV_RELAY_DOWN(), nullptr, endedByStop);
}
ResultCode Service::OnShutDown() { return Notify(kShutDown, KV_RELAY_DOWN(), nullptr, nullptr); }

bool Service::RelayUp() {
  std::lock_guard<std::mutex> hold(dispatchLock_);
  return pDispatch != nullptr;
}

// The transport is held, not the lock, over the send: the run loop withdraws it at once and
// releases it only once no query holds it, and its Close ends a query's send under way.
ResultCode Service::IsHaveRunningTask() {
  ITransmit* dispatch = HoldDispatch();
  if (dispatch == nullptr) return KV_RELAY_DOWN();
  CommandPacket packet;
  InitCommandPacket(&packet, CommandQueryRunningTask);
  std::uint32_t replySize = kCommandPacketSize;
  ResultCode code = dispatch->Send(&packet, kCommandPacketSize, &packet, &replySize);
  LetGoOfDispatch();
  if (IsFailure(code)) KV_TRACE_FAILURE(L"Service::IsHaveRunningTask", code);
  return code;
}

ITransmit* Service::HoldDispatch() {
  std::lock_guard<std::mutex> hold(dispatchLock_);
  if (pDispatch != nullptr) ++dispatchUsers_;
  return pDispatch;
}

void Service::LetGoOfDispatch() {
  std::lock_guard<std::mutex> hold(dispatchLock_);
  --dispatchUsers_;
  dispatchUnused_.notify_all();
}

void Service::WaitUntilDispatchUnused() {
  std::unique_lock<std::mutex> hold(dispatchLock_);
  dispatchUnused_.wait(hold, [this] { return dispatchUsers_ == 0; });
}

void Service::EndCommandsInFlight() { commands_.EndAll(); }

void Service::PublishDispatch(ITransmit* dispatch) {
  std::lock_guard<std::mutex> hold(dispatchLock_);
  pDispatch = dispatch;
}
