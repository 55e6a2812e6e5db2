// POSIX host: a service monitor's socket for the callers of the service API.
#include "platform/posix/PeerCredentials.h"
#include "platform/scm/MonitorCallers.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/ErrorMapping.h"

namespace kv::scm {
namespace {

// A caller sends its request right after connecting; one that has not within this is dropped.
constexpr int kRequestPatienceMs = 1000;
// Connections waiting for their request; past this the longest-waiting one makes room.
constexpr size_t kMaxWaitingClients = 64;
// New connections taken per turn of the loop, so that a flood cannot keep it from the channel.
constexpr int kAcceptsPerTurn = 16;
// A listener whose accept fails for want of resources stays ready; it is left alone this long.
constexpr int kAcceptPauseMs = 100;

}  // namespace

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

MonitorCallers::~MonitorCallers() {
  DropWaiting();
  if (listenFd_ >= 0) close(listenFd_);
}

DWORD MonitorCallers::Listen(const std::string& path) {
  sockaddr_un address{};
  unsigned length = 0;
  if (!FillSocketAddress(path, &address, &length)) return ERROR_FILENAME_EXCED_RANGE;
  path_ = path;
  // Whatever socket file is there belongs to a monitor that no longer holds the lock.
  unlink(path.c_str());
  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return platform::Win32ErrorFromErrno(errno);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listenFd_, 64) != 0) {
    return platform::Win32ErrorFromErrno(errno);
  }
  return 0;
}

void MonitorCallers::AddPollEntries(std::vector<pollfd>* fds) const {
  fds->push_back({MonotonicMs() < acceptPausedUntil_ ? -1 : listenFd_, POLLIN, 0});
  for (const Waiting& client : waiting_) fds->push_back({client.fd, POLLIN, 0});
}

void MonitorCallers::Serve(const std::vector<pollfd>& fds, size_t first) {
  // The waiting callers' entries follow the listener's, in order.
  std::vector<Waiting> still;
  for (size_t i = 0; i < waiting_.size(); ++i) {
    if (fds[first + 1 + i].revents == 0 || !TryRequest(waiting_[i].fd)) {
      still.push_back(waiting_[i]);
    }
  }
  waiting_.swap(still);
  if ((fds[first].revents & POLLIN) != 0) Accept();
}

void MonitorCallers::DropLate(int64_t nowMs) {
  std::vector<Waiting> still;
  for (const Waiting& client : waiting_) {
    if (nowMs > client.deadline) {
      close(client.fd);
    } else {
      still.push_back(client);
    }
  }
  waiting_.swap(still);
}

void MonitorCallers::DropWaiting() {
  for (const Waiting& client : waiting_) close(client.fd);
  waiting_.clear();
}

void MonitorCallers::Close(bool removePath) {
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
  if (removePath && !path_.empty()) unlink(path_.c_str());
}

void MonitorCallers::Accept() {
  for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The connection stays queued, so the listener would be ready again at once.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        acceptPausedUntil_ = MonotonicMs() + kAcceptPauseMs;
      return;
    }
    if (!platform::PeerIsThisUserOrRoot(fd)) {
      close(fd);
      continue;
    }
    // Most callers' requests are already there; the rest wait their turn in the poll.
    if (TryRequest(fd)) continue;
    if (waiting_.size() >= kMaxWaitingClients) {
      close(waiting_.front().fd);
      waiting_.erase(waiting_.begin());
    }
    waiting_.push_back(Waiting{fd, MonotonicMs() + kRequestPatienceMs});
  }
}

// True when the connection is done with: its request taken, or the connection closed.
bool MonitorCallers::TryRequest(int fd) {
  MonitorRequest request{};
  ssize_t got = recv(fd, &request, sizeof request, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (got != static_cast<ssize_t>(sizeof request) || request.magic != kProtocolMagic) {
    close(fd);
    return true;
  }
  onRequest_(fd, request);
  return true;
}

void ReplyToCaller(int fd, DWORD error, const SERVICE_STATUS& status, DWORD handlerResult,
                   uint32_t recordsLost, uint32_t processId) {
  MonitorReply reply{};
  reply.magic = kProtocolMagic;
  reply.error = error;
  reply.status = status;
  reply.handlerResult = handlerResult;
  reply.recordsLost = recordsLost;
  reply.processId = processId;
  // The reply is one small packet into an empty socket; a caller gone by then loses it.
  send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

}  // namespace kv::scm
