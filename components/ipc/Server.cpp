// A server's life: starting to listen, ending deliveries and stopping.
#include "components/ipc/Server.h"

#include <system_error>

#include "components/ipc/Budgets.h"
#include "components/ipc/IpcErrors.h"

namespace kv::ipc {

Server::Server(std::uint32_t moduleId, PeerConnection::Handler handler,
               PeerConnection::Serving serving, std::size_t connectionCap)
    : moduleId_(moduleId),
      serving_(serving),
      connectionCap_(connectionCap),
      handler_([this, handler = std::move(handler)](const std::uint8_t* data, std::uint32_t size,
                                                    std::uint8_t* reply, std::uint32_t* replySize) {
        if (!gate_.Enter()) return KV_RESULT(moduleId_, 0, IpcErrClosed);
        if (trim_.Begin()) Poke();
        ResultCode result = handler(data, size, reply, replySize);
        gate_.Leave();
        return result;
      }) {}

Server::~Server() { Stop(); }

ResultCode Server::Start(Endpoint endpoint) {
  KeepLargeBlocksOutOfArenas();
  std::string address;
  ResultCode result = ResolveEndpoint(moduleId_, endpoint, &address);
  if (IsFailure(result)) return result;
  result = Listen(moduleId_, address, &listener_);
  if (IsFailure(result)) return result;
  try {
    acceptor_ = std::thread(&Server::AcceptLoop, this);
    watcher_ = std::thread(&Server::WatchLoop, this);
  } catch (const std::system_error&) {
    // If the second thread cannot be made, the acceptor is already running and has to be joined
    // before the error is returned.
    Stop();
    return KV_RESULT(moduleId_, 0, IpcErrResources);
  }
  return 0;
}

// Every thread is told and none is waited for: a handler in progress is all that the end of
// deliveries depends on.
void Server::EndDeliveries() {
  std::vector<std::shared_ptr<PeerConnection>> connections;
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    stopping_ = true;  // from here on Admit adds nothing
    connections = connections_;
  }
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watchStop_ = true;
  }
  watchWake_.notify_all();
  gate_.Close();
  if (listener_) listener_->Interrupt();
  for (const auto& connection : connections) connection->EndQuietly();
  // The peers see the end when the server goes, or now, while a handler holds the close anyway.
  if (!gate_.Empty())
    for (const auto& connection : connections) connection->Shutdown();
  gate_.WaitUntilEmpty();
}

void Server::Stop() {
  EndDeliveries();
  std::vector<std::shared_ptr<PeerConnection>> connections;
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    connections.swap(connections_);
  }
  if (watcher_.joinable()) watcher_.join();
  if (acceptor_.joinable()) acceptor_.join();
  for (const auto& connection : connections) connection->Shutdown();
  for (const auto& connection : connections) connection->Join();
  links_.Clear();
  listener_.reset();
}

}  // namespace kv::ipc
