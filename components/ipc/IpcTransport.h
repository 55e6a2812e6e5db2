// ITransmit over the IPC code: the state of one transport object and its Open/Close/Send rules.
//   Open: IpcErrAlreadyOpen when open; IpcErrBadArgument for an unknown mode, a null callback in
//         mode 1 or reserved not 0; IpcErrUnsupportedMode for mode 0 without a command endpoint.
//   Send: IpcErrNotOpen when not open; IpcErrBadArgument for null data with a size, or a null
//         reply with a non-zero capacity; otherwise the peer's result (see PeerConnection::Call),
//         IpcErrTimedOut when the peer has not replied within kCommandDeadline (mode 0) or
//         kRelayDeadline (mode 1). *replySize is 0 after every failure that brought no reply.
//   Deliveries: the callback gets a zeroed reply buffer of kMaxPayload bytes with that count;
//         the count it leaves is sent back, except that a failure result goes back with no bytes.
//   Close: ends every connection and every Send in flight at once (IpcErrClosed), and only then
//          waits for the callbacks in progress; 0 also when not open; IpcErrInCallback (and
//          nothing closed) when called from this transport's own callback. The threads that
//          served the relay are joined at the next Open or at Release, not by Close.
// A callback that is itself waiting in another transport's Send holds this Close until that
// Send ends: two transports that relay to each other are closed side by side (see the agent's
// run loop), so that each one's Close ends the Sends the other's callbacks wait in.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "components/ipc/Endpoint.h"
#include "components/ipc/PeerConnection.h"
#include "components/ipc/SendGate.h"
#include "components/ipc/Server.h"
#include "framework/ComponentInterfaces.h"

namespace kv::ipc {

struct TransportConfig {
  std::uint32_t moduleId;
  Endpoint relayEndpoint;  // where mode 1 listens
  bool offersCommandMode;  // mode 0: a connection to the worker's command endpoint
  // Front ends make one call at a time on their connection and are served inline; the worker's
  // links multiplex its callers and are served side by side.
  PeerConnection::Serving serving;
};

class IpcTransport final : public ITransmit {
 public:
  explicit IpcTransport(const TransportConfig& config) : config_(config) {}

  void Release() override;
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  ResultCode Open(std::uint32_t mode, ReceiveCallback callback, void* context,
                  std::uint32_t reserved) override;
  ResultCode Close() override;
  ResultCode Send(const void* data, std::uint32_t size, void* reply,
                  std::uint32_t* replySize) override;

 private:
  ~IpcTransport() = default;
  ResultCode OpenRelay(ReceiveCallback callback, void* context);
  ResultCode OpenCommand();
  ResultCode Deliver(const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply,
                     std::uint32_t* replySize);

  const TransportConfig config_;
  ReceiveCallback callback_ = nullptr;
  void* context_ = nullptr;

  std::mutex lifeMutex_;  // Open and Close, held through the whole of each
  bool open_ = false;     // under lifeMutex_

  // Set while the gate is shut and no Send is in, so that a Send inside reads them unlocked.
  SendGate sends_;
  std::shared_ptr<Server> server_;          // mode 1
  std::shared_ptr<PeerConnection> client_;  // mode 0
};

}  // namespace kv::ipc
