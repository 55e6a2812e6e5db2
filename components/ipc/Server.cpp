#include "components/ipc/Server.h"

#include <system_error>

#include "components/ipc/Budgets.h"
#include "components/ipc/IpcErrors.h"

namespace kv::ipc {

Server::Server(std::uint32_t moduleId, PeerConnection::Handler handler)
    : moduleId_(moduleId), handler_(std::move(handler)) {}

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
    Stop();
    return KV_RESULT(moduleId_, 0, IpcErrResources);
  }
  return 0;
}

void Server::WatchLoop() {
  constexpr auto kPeriod = std::chrono::milliseconds(250);
  std::uint64_t trimmedAfter = Load().handlersEver.load();
  std::uint64_t seen = trimmedAfter;
  auto quietSince = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(watchMutex_);
  while (!watchWake_.wait_for(lock, kPeriod, [this] { return watchStop_; })) {
    lock.unlock();
    Sweep();
    auto now = std::chrono::steady_clock::now();
    std::uint64_t ever = Load().handlersEver.load();
    if (ever != seen || Load().handlers.load() != 0) {
      seen = ever;
      quietSince = now;
    } else if (ever != trimmedAfter && now - quietSince >= kIdleTrimDelay) {
      // A burst has ended: its buffers go back to the system, not to the allocator's arenas.
      {
        std::shared_lock<std::shared_mutex> shared(mutex_);
        for (const auto& connection : connections_) connection->TrimIdle();
      }
      ReturnFreeMemory();
      trimmedAfter = ever;
    }
    lock.lock();
  }
}

void Server::Sweep() {
  std::vector<std::shared_ptr<PeerConnection>> finished;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::shared_mutex> lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    PeerConnection& connection = **it;
    if (!connection.SeenFrame() && now - connection.Since() >= kHandshakeTime)
      connection.Shutdown();
    if (connection.Finished()) {
      finished.push_back(std::move(*it));
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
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

ResultCode Server::CallAttached(const void* data, std::uint32_t size, void* reply,
                                std::uint32_t* replySize, std::chrono::milliseconds deadline) {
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
    if (connection->AttachGroup() != group || connection->AttachOrder() == 0 || connection->Ended())
      continue;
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
  {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watchStop_ = true;
  }
  watchWake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  // Every thread is told first and waited for after, so that they wind down side by side.
  if (listener_) listener_->Interrupt();
  for (const auto& connection : connections) connection->Shutdown();
  if (acceptor_.joinable()) acceptor_.join();
  for (const auto& connection : connections) connection->Join();
  listener_.reset();
}

}  // namespace kv::ipc
