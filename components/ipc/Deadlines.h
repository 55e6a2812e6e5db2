// How long the IPC code waits on a peer. Nothing here waits on a peer without one of these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kv::ipc {

// A command packet sent over a one-shot connection (mode 0) waits this long for the worker's
// reply, and so does a relay Send, the running-task query included. A control handler makes at
// most one such send per control and the shutdown control one before it stops, so 10 s keeps
// every control well inside the service manager's 30 s limit, with room for the connect and
// the status reports, and is still far more than a live worker takes to answer.
constexpr std::chrono::milliseconds kCommandDeadline{10000};
constexpr std::chrono::milliseconds kRelayDeadline{10000};
// A Call made without a deadline of its own (the tools): a little longer than the agent's relay
// deadline, so that a front end hears the agent's own time-out rather than its own.
constexpr std::chrono::milliseconds kCallDeadline{15000};
// A client waits this long for an endpoint that is there but busy (every pipe instance taken on
// Windows, the listen backlog full on POSIX): its listener hands out the next one at once, but a
// burst of clients, or a peer that connects and hangs up in a loop, queues us behind it on a
// loaded machine for well over a second.
constexpr std::chrono::milliseconds kConnectBusyLimit{5000};
// A peer that takes no byte of a frame being written to it for this long is cut off: writing
// is never left waiting on a peer that has stopped reading.
constexpr std::chrono::milliseconds kWriteStallLimit{5000};

// Waits for predicate until until (time_point::max() for no limit); false when it passed first.
template <typename Predicate>
bool WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
               std::chrono::steady_clock::time_point until, Predicate predicate) {
  if (until == std::chrono::steady_clock::time_point::max()) {
    condition.wait(lock, predicate);
    return true;
  }
  return condition.wait_until(lock, until, predicate);
}

}  // namespace kv::ipc
