// The watcher: handshake deadlines, finished connections, the trim after a burst and idle call
// links. It sleeps until the next of them, and is woken by Poke.
#include <algorithm>

#include "components/ipc/Budgets.h"
#include "components/ipc/Server.h"

namespace kv::ipc {

void Server::WatchLoop() {
  const auto never = Clock::time_point::max();
  auto linkCheck = Clock::now() + kCallLinkIdleTime / 2;
  std::unique_lock<std::mutex> lock(watchMutex_);
  while (!watchStop_) {
    poked_ = false;
    lock.unlock();
    Clock::time_point next = Sweep();
    auto now = Clock::now();
    Clock::time_point trimCheck;
    if (trim_.Ended(now, &trimCheck)) TrimIdle();
    next = std::min({next, CloseIdleLinks(now, &linkCheck), trimCheck});
    lock.lock();
    auto woken = [this] { return watchStop_ || poked_; };
    if (next == never) {
      watchWake_.wait(lock, woken);
    } else {
      watchWake_.wait_until(lock, next, woken);
    }
  }
}

// The burst has ended: its buffers go back to the system, not to the allocator's arenas.
void Server::TrimIdle() {
  {
    std::shared_lock<std::shared_mutex> shared(mutex_);
    for (const auto& connection : connections_) connection->TrimIdle();
  }
  ReturnFreeMemory();
}

Server::Clock::time_point Server::CloseIdleLinks(Clock::time_point now, Clock::time_point* due) {
  if (!links_.AnyIdle()) return Clock::time_point::max();
  if (now >= *due) {
    links_.CloseIdle(kCallLinkIdleTime);
    *due = now + kCallLinkIdleTime / 2;
  }
  return *due;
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

}  // namespace kv::ipc
