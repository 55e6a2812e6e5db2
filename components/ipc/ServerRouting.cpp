// Sending to the attached peer, and what the connections tell the server of their peers.
#include "components/ipc/IpcErrors.h"
#include "components/ipc/Server.h"

namespace kv::ipc {

ResultCode Server::CallAttached(const void* data, std::uint32_t size, void* reply,
                                std::uint32_t* replySize, std::chrono::milliseconds deadline) {
  // Calls make a burst as handlers do: the call links' read buffers are trimmed after it.
  trim_.CountCall();
  if (trim_.Begin()) Poke();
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
      trim_.Mark();
      if (!gate_.Open()) break;
      if (!connection.IsCallLink() && connection.AttachGroup() != 0)
        links_.GroupEnded(connection.AttachGroup());
      Poke();
      break;
  }
}

}  // namespace kv::ipc
