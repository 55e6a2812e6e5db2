// Accepting peers, the watcher's handshake and trim deadlines, and sends to the attached peer.
#include "components/ipc/Server.h"

#include <algorithm>
#include <system_error>

#include "components/ipc/Budgets.h"
#include "components/ipc/IpcErrors.h"

namespace kv::ipc {

Server::Server(std::uint32_t moduleId, PeerConnection::Handler handler,
               PeerConnection::Serving serving)
    : moduleId_(moduleId),
      serving_(serving),
      handler_([this, handler = std::move(handler)](const std::uint8_t* data, std::uint32_t size,
                                                    std::uint8_t* reply, std::uint32_t* replySize) {
        if (!EnterHandler()) return KV_RESULT(moduleId_, 0, IpcErrClosed);
        if (!burst_.load(std::memory_order_relaxed) && !burst_.exchange(true)) Poke();
        ResultCode result = handler(data, size, reply, replySize);
        LeaveHandler();
        return result;
      }) {}

// The count goes up before the flag is read and the flag is set before the count is: one of
// the two sides sees the other (both sequentially consistent), so EndDeliveries either waits for
// this handler or the handler is not called.
bool Server::EnterHandler() {
  handlers_.fetch_add(1);
  if (delivering_.load()) return true;
  LeaveHandler();
  return false;
}

void Server::LeaveHandler() {
  if (handlers_.fetch_sub(1) == 1 && !delivering_.load()) {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    handlersDone_.notify_all();
  }
}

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
  const auto never = Clock::time_point::max();
  auto trimCheck = never;
  auto linkCheck = Clock::now() + kCallLinkIdleTime / 2;
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(watchMutex_);
  while (!watchStop_) {
    poked_ = false;
    lock.unlock();
    Clock::time_point next = Sweep();
    auto now = Clock::now();
    std::uint64_t ever = Load().handlersEver.load() + callsMade_.load();
    if (trimCheck == never && burst_.load()) {
      trimCheck = now + kIdleTrimDelay;
      seen = ever;
    } else if (trimCheck != never && now >= trimCheck) {
      if (ever != seen || Load().handlers.load() != 0) {
        seen = ever;
        trimCheck = now + kIdleTrimDelay;
      } else {
        // The burst has ended: its buffers go back to the system, not to the allocator's arenas.
        burst_.store(false);
        trimCheck = never;
        {
          std::shared_lock<std::shared_mutex> shared(mutex_);
          for (const auto& connection : connections_) connection->TrimIdle();
        }
        ReturnFreeMemory();
      }
    }
    if (links_.AnyIdle()) {
      if (now >= linkCheck) {
        links_.CloseIdle(kCallLinkIdleTime);
        linkCheck = now + kCallLinkIdleTime / 2;
      }
      next = std::min(next, linkCheck);
    }
    next = std::min(next, trimCheck);
    lock.lock();
    auto woken = [this] { return watchStop_ || poked_; };
    if (next == never) {
      watchWake_.wait(lock, woken);
    } else {
      watchWake_.wait_until(lock, next, woken);
    }
  }
}

void Server::Poke() {
  std::lock_guard<std::mutex> lock(watchMutex_);
  poked_ = true;
  watchWake_.notify_all();
}

Server::Clock::time_point Server::Sweep() {
  // A connection that has ended is looked at again soon: its threads are on their way out.
  constexpr std::chrono::milliseconds kEndingLookAgain{10};
  std::vector<std::shared_ptr<PeerConnection>> finished;
  auto next = Clock::time_point::max();
  auto now = Clock::now();
  std::lock_guard<std::shared_mutex> lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    PeerConnection& connection = **it;
    if (!connection.SeenFrame()) {
      auto expiry = connection.Since() + kHandshakeTime;
      if (now >= expiry) {
        connection.Shutdown();
      } else {
        next = std::min(next, expiry);
      }
    }
    if (connection.Finished()) {
      finished.push_back(std::move(*it));
      it = connections_.erase(it);
    } else {
      if (connection.Ended()) next = std::min(next, now + kEndingLookAgain);
      ++it;
    }
  }
  return next;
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
  std::size_t live = 0;
  for (const auto& connection : connections_) live += connection->Ended() ? 0 : 1;
  // A new peer is never locked out by old ones that sleep: the one idle longest makes way (a
  // front end sees its connection end between calls and connects again for its next one).
  if (live >= kMaxConnections && !CloseLongestIdle()) return;  // dropping the stream disconnects it
  auto connection =
      std::make_shared<PeerConnection>(std::move(stream), moduleId_, handler_, serving_);
  connection->Observe(
      [this](PeerConnection& peer, PeerConnection::Event event) { Observe(peer, event); });
  if (IsFailure(connection->Start())) return;
  connections_.push_back(std::move(connection));
  Poke();  // its handshake time runs from now
}

// Under mutex_: the idle connection that has been idle longest is ended, one that has not attached
// before one that has (the peer the sends go to, a call link); false when none is idle.
bool Server::CloseLongestIdle() {
  PeerConnection* longest = nullptr;
  bool longestAttached = true;
  Clock::time_point since;
  for (const auto& connection : connections_) {
    if (connection->Ended() || !connection->Idle()) continue;
    bool attached = connection->AttachOrder() != 0 || connection->IsCallLink();
    Clock::time_point active = connection->LastActive();
    if (longest == nullptr || (longestAttached && !attached) ||
        (attached == longestAttached && active < since)) {
      longest = connection.get();
      longestAttached = attached;
      since = active;
    }
  }
  if (longest == nullptr) return false;
  longest->Shutdown();
  return true;
}

void Server::Observe(PeerConnection& connection, PeerConnection::Event event) {
  switch (event) {
    case PeerConnection::Event::Attached:
      links_.Attached(connection.AttachOrder(), connection.AttachGroup());
      break;
    case PeerConnection::Event::CallLinkOffered:
      links_.Offered(connection.weak_from_this().lock());
      Poke();  // its idle time is watched
      break;
    case PeerConnection::Event::Ended:
      // What it held goes back to the system once the module is quiet, as after a burst: a
      // crowd that never made a call leaves its buffers too. Once deliveries have ended the
      // watcher is leaving and the stop ends every link itself: it wakes the watcher once, not
      // once a link, and tells no link's peer.
      burst_.store(true);
      if (!delivering_.load()) break;
      if (!connection.IsCallLink() && connection.AttachGroup() != 0)
        links_.GroupEnded(connection.AttachGroup());
      Poke();
      break;
  }
}

ResultCode Server::CallAttached(const void* data, std::uint32_t size, void* reply,
                                std::uint32_t* replySize, std::chrono::milliseconds deadline) {
  // Calls make a burst as handlers do: the call links' read buffers are trimmed after it.
  callsMade_.fetch_add(1, std::memory_order_relaxed);
  if (!burst_.load(std::memory_order_relaxed) && !burst_.exchange(true)) Poke();
  if (CallLinks::Lease link = links_.Borrow())
    return link->Call(data, size, reply, replySize, deadline);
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
  delivering_.store(false);
  if (listener_) listener_->Interrupt();
  for (const auto& connection : connections) connection->EndQuietly();
  // The peers see the end when the server goes, or now, while a handler holds the close anyway.
  if (handlers_.load() != 0)
    for (const auto& connection : connections) connection->Shutdown();
  std::unique_lock<std::mutex> lock(handlersMutex_);
  handlersDone_.wait(lock, [this] { return handlers_.load() == 0; });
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
