// Internal to KvPlatform: the callers' side of a service monitor, its socket root/run/KEY.sock.
// One request and one reply per connection; a caller of another user is dropped unanswered, and
// none can hold the monitor up: requests are read without blocking, a caller that has not sent
// its request in time is dropped, and the number of callers waiting for theirs is bounded.
#pragma once

#include <poll.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/scm/MonitorProtocol.h"

namespace kv::scm {

class MonitorCallers {
 public:
  // Called with each request that came whole; the handler owns fd from then on (see Reply).
  using RequestHandler = std::function<void(int fd, const MonitorRequest& request)>;
  explicit MonitorCallers(RequestHandler onRequest) : onRequest_(std::move(onRequest)) {}
  ~MonitorCallers();
  MonitorCallers(const MonitorCallers&) = delete;
  MonitorCallers& operator=(const MonitorCallers&) = delete;

  // Takes the socket path (a stale socket file there is removed). 0 or a Win32 error.
  DWORD Listen(const std::string& path);
  // The listener's and then every waiting caller's entry, appended to fds. A listener whose
  // accept failed for want of resources (descriptors, memory) sits the next moment out.
  void AddPollEntries(std::vector<pollfd>* fds) const;
  // After a poll of fds, whose entries from first on are this object's: takes the requests
  // that came, then new connections.
  void Serve(const std::vector<pollfd>& fds, size_t first);
  // Drops the callers whose request has not come by now.
  void DropLate(int64_t nowMs);
  // Drops every caller still waiting for its request.
  void DropWaiting();
  // Closes the socket, and removes its path when removePath (not when the path may be another
  // monitor's by now).
  void Close(bool removePath = true);

 private:
  struct Waiting {
    int fd;
    int64_t deadline;
  };
  void Accept();
  bool TryRequest(int fd);

  RequestHandler onRequest_;
  std::string path_;
  int listenFd_ = -1;
  int64_t acceptPausedUntil_ = 0;
  std::vector<Waiting> waiting_;
};

// Answers a request and closes the connection; processId is the service's while it lives, else 0.
void ReplyToCaller(int fd, DWORD error, const SERVICE_STATUS& status, DWORD handlerResult,
                   uint32_t recordsLost, uint32_t processId);

// Milliseconds of a clock that never goes back.
int64_t MonotonicMs();

}  // namespace kv::scm
