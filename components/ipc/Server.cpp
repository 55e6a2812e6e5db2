#include "components/ipc/Server.h"

#include <system_error>

#include "components/ipc/IpcErrors.h"

namespace kv::ipc {

Server::Server(std::uint32_t moduleId, PeerConnection::Handler handler)
    : moduleId_(moduleId), handler_(std::move(handler)) {}

Server::~Server() { Stop(); }

ResultCode Server::Start(Endpoint endpoint) {
  std::string address;
  ResultCode result = ResolveEndpoint(moduleId_, endpoint, &address);
  if (IsFailure(result)) return result;
  result = Listen(moduleId_, address, &listener_);
  if (IsFailure(result)) return result;
  try {
    acceptor_ = std::thread(&Server::AcceptLoop, this);
  } catch (const std::system_error&) {
    listener_.reset();
    return KV_RESULT(moduleId_, 0, IpcErrResources);
  }
  return 0;
}

void Server::AcceptLoop() {
  while (std::unique_ptr<Stream> stream = listener_->Accept()) Admit(std::move(stream));
}

void Server::Admit(std::unique_ptr<Stream> stream) {
  std::vector<std::shared_ptr<PeerConnection>> finished;
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (stopping_) return;
  // Only connections whose threads are done are dropped here, so a slow handler never holds up
  // the accepting of others.
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->Finished()) {
      finished.push_back(std::move(*it));
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  if (connections_.size() >= kMaxConnections) return;  // dropping the stream disconnects it
  auto connection = std::make_shared<PeerConnection>(std::move(stream), moduleId_, handler_);
  if (IsFailure(connection->Start())) return;
  connections_.push_back(std::move(connection));
}

ResultCode Server::CallAttached(const void* data, std::uint32_t size, void* reply, std::uint32_t* replySize,
                                std::chrono::milliseconds deadline) {
  std::shared_ptr<PeerConnection> target = PickAttached();
  if (!target) {
    if (replySize != nullptr) *replySize = 0;
    return KV_RESULT(moduleId_, 0, IpcErrNoPeer);
  }
  return target->Call(data, size, reply, replySize, deadline);
}

// The latest attached connection, or the least busy link of its group.
std::shared_ptr<PeerConnection> Server::PickAttached() {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  std::shared_ptr<PeerConnection> latest;
  for (const auto& connection : connections_) {
    std::uint64_t order = connection->AttachOrder();
    if (order == 0 || connection->Ended()) continue;
    if (!latest || order > latest->AttachOrder()) latest = connection;
  }
  std::uint64_t group = latest ? latest->AttachGroup() : 0;
  if (group == 0) return latest;
  std::shared_ptr<PeerConnection> target = latest;
  for (const auto& connection : connections_) {
    if (connection->AttachGroup() != group || connection->AttachOrder() == 0 || connection->Ended()) continue;
    if (connection->CallsInFlight() < target->CallsInFlight()) target = connection;
  }
  return target;
}

void Server::Stop() {
  std::vector<std::shared_ptr<PeerConnection>> connections;
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    stopping_ = true;  // from here on Admit adds nothing
    connections.swap(connections_);
  }
  // Every thread is told first and waited for after, so that they wind down side by side.
  if (listener_) listener_->Interrupt();
  for (const auto& connection : connections) connection->Shutdown();
  if (acceptor_.joinable()) acceptor_.join();
  for (const auto& connection : connections) connection->Join();
  listener_.reset();
}

}  // namespace kv::ipc
