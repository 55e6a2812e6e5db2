// ITransmit over the IPC code: Open, Close and Send of one transport object.
#include "components/ipc/IpcTransport.h"

#include <atomic>
#include <new>

#include "components/ipc/IpcErrors.h"
#include "components/ipc/SendProbe.h"
#include "components/ipc/Stream.h"

namespace kv::ipc {
namespace {

// The transport whose callback this thread is running, so that Close from inside it is refused
// instead of waiting for itself.
thread_local const IpcTransport* t_delivering = nullptr;

std::atomic<SendProbe> g_sendProbe{nullptr};

}  // namespace

void SetSendProbe(SendProbe probe) { g_sendProbe.store(probe, std::memory_order_release); }

void IpcTransport::Release() {
  Close();
  delete this;
}

ResultCode IpcTransport::Open(std::uint32_t mode, ReceiveCallback callback, void* context,
                              std::uint32_t reserved) {
  std::lock_guard<std::mutex> life(lifeMutex_);
  if (open_) return KV_RESULT(config_.moduleId, 0, IpcErrAlreadyOpen);
  if (reserved != 0) return KV_RESULT(config_.moduleId, 0, IpcErrBadArgument);
  server_.reset();  // what the last Close left to join
  if (mode == 1) {
    if (callback == nullptr) return KV_RESULT(config_.moduleId, 0, IpcErrBadArgument);
    return OpenRelay(callback, context);
  }
  if (mode == 0) {
    if (!config_.offersCommandMode) return KV_RESULT(config_.moduleId, 0, IpcErrUnsupportedMode);
    return OpenCommand();
  }
  return KV_RESULT(config_.moduleId, 0, IpcErrBadArgument);
}

ResultCode IpcTransport::OpenRelay(ReceiveCallback callback, void* context) {
  callback_ = callback;
  context_ = context;
  // The handler runs on connection threads that Close joins before this object can go away.
  auto server = std::make_shared<Server>(
      config_.moduleId,
      [this](const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply,
             std::uint32_t* replySize) { return Deliver(data, size, reply, replySize); },
      config_.serving);
  ResultCode result = server->Start(config_.relayEndpoint);
  if (IsFailure(result)) return result;
  server_ = std::move(server);
  open_ = true;
  sends_.Open();
  return 0;
}

ResultCode IpcTransport::OpenCommand() {
  std::string address;
  ResultCode result = ResolveEndpoint(config_.moduleId, Endpoint::Worker, &address);
  if (IsFailure(result)) return result;
  std::unique_ptr<Stream> stream;
  result = Connect(config_.moduleId, address, &stream);
  if (IsFailure(result)) return result;
  auto client = std::make_shared<PeerConnection>(std::move(stream), config_.moduleId,
                                                 PeerConnection::Handler());
  result = client->Start();
  if (IsFailure(result)) return result;
  client_ = std::move(client);
  open_ = true;
  sends_.Open();
  return 0;
}

ResultCode IpcTransport::Deliver(const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply,
                                 std::uint32_t* replySize) {
  const IpcTransport* outer = t_delivering;
  t_delivering = this;
  ResultCode result = callback_(context_, data, size, reply, replySize);
  t_delivering = outer;
  return result;
}

ResultCode IpcTransport::Close() {
  if (t_delivering == this) return KV_RESULT(config_.moduleId, 0, IpcErrInCallback);
  std::lock_guard<std::mutex> life(lifeMutex_);
  if (!open_) return 0;
  open_ = false;
  sends_.Shut();
  // Ending the connections first wakes every Send that waits on them. The server's threads are
  // joined when it goes (the next Open, or Release), not here.
  if (server_) server_->EndDeliveries();
  if (client_) {
    client_->Shutdown();
    client_->Join();
  }
  sends_.WaitUntilEmpty();
  client_.reset();
  return 0;
}

ResultCode IpcTransport::Send(const void* data, std::uint32_t size, void* reply,
                              std::uint32_t* replySize) {
  // Every failure without a reply leaves a reply count of 0, so a relay never passes on bytes
  // that nobody wrote.
  auto noReply = [replySize](ResultCode code) {
    if (replySize != nullptr) *replySize = 0;
    return code;
  };
  if (data == nullptr && size != 0)
    return noReply(KV_RESULT(config_.moduleId, 0, IpcErrBadArgument));
  if (reply == nullptr && replySize != nullptr && *replySize != 0) {
    return noReply(KV_RESULT(config_.moduleId, 0, IpcErrBadArgument));
  }
  if (size > kMaxPayload) return noReply(KV_RESULT(config_.moduleId, 0, IpcErrTooLarge));
  SendGate::Pass pass = sends_.Enter();
  if (!pass) return noReply(KV_RESULT(config_.moduleId, 0, IpcErrNotOpen));
  ResultCode result = server_ ? server_->CallAttached(data, size, reply, replySize, kRelayDeadline)
                              : client_->Call(data, size, reply, replySize, kCommandDeadline);
  if (SendProbe probe = g_sendProbe.load(std::memory_order_acquire)) probe();
  // The pass goes after the result is out: from then on Close may return and Release delete us.
  return result;
}

}  // namespace kv::ipc
