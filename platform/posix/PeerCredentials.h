// The one peer check of the POSIX host's local sockets, for the layer's service manager and the
// components' transports alike: a peer is trusted when it runs as this user or as root.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

namespace kv::platform {

// SO_PEERCRED of a connected Unix socket: the peer's effective user when it connected (or
// listened) is this process's or root's. False when it cannot be read.
inline bool PeerIsThisUserOrRoot(int fd) {
  struct ucred peer {};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == geteuid() || peer.uid == 0;
}

}  // namespace kv::platform
