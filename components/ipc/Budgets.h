// What one peer, and all the peers of one module together, may cost. A peer at its budget is
// no longer read: its requests wait in the socket, where they cost this process nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kv::ipc {

// Connections one server holds at a time; far above the front ends a relay serves (1024), with
// room for connections still closing. The descriptor limit is raised to meet it (Listen).
constexpr std::size_t kMaxConnections = 4096;
// Handler threads of one connection: the worker's links carry every front end's request, so a
// link runs up to this many side by side.
constexpr std::size_t kMaxDeliverers = 128;
// Requests one connection has read and not yet answered, queued or in a handler.
constexpr std::size_t kMaxRequestsInProgress = 256;
// Bytes of those requests and of the frames being read, per connection and for the whole
// module (RequestCharge.h).
constexpr std::size_t kConnectionRequestBytes = 8u << 20;
constexpr std::size_t kProcessRequestBytes = 128u << 20;
// Frames still being read may hold no more than this of the module's budget, so that whole
// requests are still read while a crowd of half-sent frames holds the rest, and so that such a
// crowd's threads and the reads it is not yet charged for stay within the budget too.
constexpr std::size_t kPartialFrameBytes = kProcessRequestBytes - (32u << 20);
// Connection threads of the whole module: one reader for each connection, and room for the
// readers of connections on their way out and for spares.
constexpr std::size_t kProcessThreads = kMaxConnections + 512;
// A connection that has not sent one complete frame by then is closed.
constexpr std::chrono::milliseconds kHandshakeTime{5000};
// A frame whose first byte has come must be whole within this long of waiting for its peer, or
// the connection is closed: on every frame, so a peer cannot hold a budget with one never ended.
constexpr std::chrono::milliseconds kFrameTime{5000};
// Replies to no call in flight (a second answer, an id never asked) beyond those that calls
// ended unanswered may still bring: a peer past this many is broken and is closed.
constexpr std::size_t kStrayReplyLimit = 8;
// A connection thread that has had nothing to do for this long ends, unless it is the last.
constexpr std::chrono::milliseconds kSpareIdleTime{2000};
// A call link that has carried no call for this long is closed by the side that calls over it;
// the side that offered it closes it after twice as long (a backstop: it never races a call).
constexpr std::chrono::milliseconds kCallLinkIdleTime{5000};
// How long the module must have been without a handler in progress before it gives its free
// memory back to the system.
constexpr std::chrono::milliseconds kIdleTrimDelay{1000};

// The module's shared counts, kept by the connections.
struct ProcessLoad {
  std::atomic<std::size_t> threads{0};
  std::atomic<std::size_t> requestBytes{0};
  std::atomic<std::size_t> handlers{0};
  std::atomic<std::uint64_t> handlersEver{0};  // grows with every handler begun
  std::atomic<std::uint64_t> strayReplies{0};  // replies dropped: no call waited for them
};
ProcessLoad& Load();

// A reader at the module's budget of request bytes waits here until another connection's
// handler frees some (the module's bytes fall below limit), until, or until ended is set (and
// WakeModuleWaiters called); false when it stopped waiting without room.
bool WaitForModuleRoom(std::chrono::steady_clock::time_point until, const std::atomic<bool>& ended,
                       std::size_t limit = kProcessRequestBytes);
// After a handler's request bytes were counted out: wakes every reader waiting for room, if any.
void ModuleRoomFreed();
// Readers waiting for the module's room now.
std::size_t ModuleRoomWaiters();
void WakeModuleWaiters();

// Buffers of a request's or reply's size come from the system and go back to it when freed,
// and the allocator keeps few arenas, so that a burst's memory does not stay in it (once per
// process; the servers call it).
void KeepLargeBlocksOutOfArenas();
// Gives memory the allocator holds free back to the system (after a burst).
void ReturnFreeMemory();

}  // namespace kv::ipc
