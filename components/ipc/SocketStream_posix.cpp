// POSIX: a connected Unix domain stream socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "components/ipc/Deadlines.h"
#include "components/ipc/IpcErrors.h"
#include "components/ipc/SocketPosix.h"
#include "components/ipc/Stream.h"
#include "platform/posix/PeerCredentials.h"

namespace kv::ipc {
namespace {

class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { close(fd_); }

  // A receive time-out a ReadWithin left stays until it ends a wait here: the reads of frames
  // that come in pieces, each within its time, then set it once rather than twice per frame.
  long Read(void* buffer, std::size_t capacity) override {
    for (;;) {
      if (interrupted_.load()) return -1;
      ssize_t got = recv(fd_, buffer, capacity, 0);
      if (got >= 0) return interrupted_.load() ? -1 : static_cast<long>(got);
      int error = errno;
      if ((error == EAGAIN || error == EWOULDBLOCK) && !Unlimited()) return -1;
      if (!Retried(error)) return -1;
    }
  }

  long ReadWithin(void* buffer, std::size_t capacity, std::chrono::milliseconds limit) override {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (interrupted_.load()) return -1;
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return kReadTimedOut;
      if (!LimitReceive(left)) return -1;
      ssize_t got = recv(fd_, buffer, capacity, 0);
      if (got >= 0) return interrupted_.load() ? -1 : static_cast<long>(got);
      if (!Retried(errno)) return -1;
    }
  }

  bool Write(const void* data, std::size_t size) override {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      if (interrupted_.load()) return false;
      ssize_t put = send(fd_, at, size, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      at += put;
      size -= static_cast<std::size_t>(put);
    }
    return true;
  }

  bool WriteTwo(const void* first, std::size_t firstSize, const void* second,
                std::size_t secondSize) override {
    iovec parts[2] = {{const_cast<void*>(first), firstSize},
                      {const_cast<void*>(second), secondSize}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = secondSize > 0 ? 2 : 1;
    while (message.msg_iovlen > 0) {
      if (interrupted_.load()) return false;
      ssize_t put = sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      // Step over what went out; a short send leaves the rest for the next round.
      auto sent = static_cast<std::size_t>(put);
      while (message.msg_iovlen > 0 && sent >= message.msg_iov[0].iov_len) {
        sent -= message.msg_iov[0].iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
      }
      if (message.msg_iovlen > 0) {
        message.msg_iov[0].iov_base = static_cast<char*>(message.msg_iov[0].iov_base) + sent;
        message.msg_iov[0].iov_len -= sent;
      }
    }
    return true;
  }

  // shutdown wakes a recv or send blocked on this socket in another thread; the descriptor
  // itself stays valid until the destructor, so it cannot be reused under a reader's feet.
  void Interrupt() override {
    interrupted_.store(true);
    shutdown(fd_, SHUT_RDWR);
  }

 private:
  static bool Retried(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
  }

  // A receive time-out bounds a ReadWithin, rather than a poll before each receive (a system
  // call more per read). It is set again only when the one in force would end a read more than
  // kReceiveSlack after left or well before it, so the calls of a link, each with the same
  // deadline, set it once. Only the reading turn's holder calls it.
  bool LimitReceive(std::chrono::milliseconds left) {
    constexpr std::chrono::milliseconds kReceiveSlack{10};
    if (receiveLimit_.count() > 0 && receiveLimit_ <= left + kReceiveSlack &&
        receiveLimit_ * 2 >= left)
      return true;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(left.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000 * 1000);
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) return false;
    receiveLimit_ = left;
    return true;
  }

  // A read without a limit takes off the receive time-out a ReadWithin left once it has ended a
  // wait, so that a reader waiting for the peer's next request does not wake at every time-out.
  bool Unlimited() {
    if (receiveLimit_.count() == 0) return true;
    timeval none{};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none)) != 0) return false;
    receiveLimit_ = std::chrono::milliseconds(0);
    return true;
  }

  int fd_;
  std::atomic<bool> interrupted_{false};
  std::chrono::milliseconds receiveLimit_{0};
};

}  // namespace

bool PeerIsTrusted(int fd) { return kv::platform::PeerIsThisUserOrRoot(fd); }

std::unique_ptr<Stream> WrapSocket(int fd) {
  // A send that makes no progress for the limit fails (EAGAIN), which breaks the connection.
  timeval stall{};
  stall.tv_sec = static_cast<time_t>(kWriteStallLimit.count() / 1000);
  stall.tv_usec = static_cast<suseconds_t>(kWriteStallLimit.count() % 1000 * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof(stall));
  return std::make_unique<SocketStream>(fd);
}

bool FillSocketAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

ResultCode Connect(std::uint32_t moduleId, const std::string& address,
                   std::unique_ptr<Stream>* out) {
  sockaddr_un target;
  if (!FillSocketAddress(address, &target)) return KV_RESULT(moduleId, 0, IpcErrEndpointDir);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return KV_RESULT(moduleId, 0, IpcErrResources);
  // A listener whose backlog is full is there and busy: the connect waits for room in it, as a
  // client on Windows waits for a busy pipe, within the same bound (the send time-out bounds a
  // blocking connect on a Unix socket; it ends with EAGAIN).
  const auto until = std::chrono::steady_clock::now() + kConnectBusyLimit;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      close(fd);
      return KV_RESULT(moduleId, 0, IpcErrBusy);
    }
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(left.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000 * 1000);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) break;
    int error = errno;
    if (error == EINTR) continue;
    close(fd);
    return error == EAGAIN ? KV_RESULT(moduleId, 0, IpcErrBusy)
                           : KV_RESULT(moduleId, 0, IpcErrPeerAbsent);
  }
  if (!PeerIsTrusted(fd)) {
    close(fd);
    return KV_RESULT(moduleId, 0, IpcErrPeerRefused);
  }
  *out = WrapSocket(fd);
  return 0;
}

}  // namespace kv::ipc
