// Helpers shared by the Windows stream and listener (internal to the IPC code).
#pragma once

#include <memory>
#include <string>

#include "components/ipc/Stream.h"
#include "platform/Win32.h"

namespace kv::ipc {

// Takes ownership of a pipe handle opened for overlapped I/O; serverEnd: DisconnectNamedPipe
// is how Interrupt shows the end to the peer. Null when its events cannot be made.
std::unique_ptr<Stream> WrapPipe(HANDLE pipe, bool serverEnd);
std::wstring WidenAscii(const std::string& text);

}  // namespace kv::ipc
