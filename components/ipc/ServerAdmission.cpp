// Accepting peers: one PeerConnection each, and at the cap the one idle longest makes way.
#include "components/ipc/Budgets.h"
#include "components/ipc/Server.h"

namespace kv::ipc {

void Server::AcceptLoop() {
  while (std::unique_ptr<Stream> stream = listener_->Accept()) Admit(std::move(stream));
}

void Server::Admit(std::unique_ptr<Stream> stream) {
  std::vector<std::shared_ptr<PeerConnection>> finished;
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (stopping_) return;
  DropFinished(&finished);
  std::size_t live = 0;
  for (const auto& connection : connections_) live += connection->Ended() ? 0 : 1;
  // A new peer is never locked out by old ones that sleep: the one idle longest makes way (a
  // front end sees its connection end between calls and connects again for its next one).
  if (live >= connectionCap_ && !CloseLongestIdle()) return;  // dropping the stream disconnects it
  auto connection =
      std::make_shared<PeerConnection>(std::move(stream), moduleId_, handler_, serving_);
  connection->Observe(
      [this](PeerConnection& peer, PeerConnection::Event event) { Observe(peer, event); });
  if (IsFailure(connection->Start())) return;
  connections_.push_back(std::move(connection));
  Poke();  // its handshake time runs from now
}

// Only connections whose threads are done are dropped here, so a slow handler never holds up
// the accepting of others.
void Server::DropFinished(std::vector<std::shared_ptr<PeerConnection>>* finished) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->Finished()) {
      finished->push_back(std::move(*it));
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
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

}  // namespace kv::ipc
