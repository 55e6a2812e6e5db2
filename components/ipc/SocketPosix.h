// Helpers shared by the POSIX stream and listener (internal to the IPC code).
#pragma once

#include <sys/un.h>

#include <memory>
#include <string>

#include "components/ipc/Stream.h"

namespace kv::ipc {

// SO_PEERCRED: the peer runs as this user or as root.
bool PeerIsTrusted(int fd);
// Takes ownership of a connected socket.
std::unique_ptr<Stream> WrapSocket(int fd);
bool FillSocketAddress(const std::string& path, sockaddr_un* address);

}  // namespace kv::ipc
