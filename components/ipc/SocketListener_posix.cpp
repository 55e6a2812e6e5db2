// POSIX: a listening Unix domain socket that refuses peers of other users.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "components/ipc/Budgets.h"
#include "components/ipc/IpcErrors.h"
#include "components/ipc/SocketPosix.h"
#include "components/ipc/Stream.h"

namespace kv::ipc {
namespace {

class SocketListener final : public Listener {
 public:
  SocketListener(int fd, int wake[2], std::string path, struct stat bound)
      : fd_(fd), wakeRead_(wake[0]), wakeWrite_(wake[1]), path_(std::move(path)), bound_(bound) {}

  ~SocketListener() override {
    GiveBackName();
    close(fd_);
    close(wakeRead_);
    close(wakeWrite_);
  }

  std::unique_ptr<Stream> Accept() override {
    for (;;) {
      pollfd waits[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return nullptr;
      }
      if (interrupted_.load() || waits[1].revents != 0) return nullptr;
      if ((waits[0].revents & POLLIN) == 0) continue;
      int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) continue;
        return nullptr;
      }
      if (PeerIsTrusted(peer)) return WrapSocket(peer);
      close(peer);
    }
  }

  // The byte stays in the pipe, so every later poll wakes at once as well. A listening socket
  // shut down refuses connects: the endpoint is given back before this one goes.
  void Interrupt() override {
    interrupted_.store(true);
    shutdown(fd_, SHUT_RDWR);
    GiveBackName();
    char byte = 1;
    ssize_t ignored = write(wakeWrite_, &byte, 1);
    (void)ignored;
  }

 private:
  // Removes the socket file only while it is still ours: a successor may have taken the name.
  void GiveBackName() {
    struct stat now;
    if (lstat(path_.c_str(), &now) == 0 && now.st_ino == bound_.st_ino &&
        now.st_dev == bound_.st_dev) {
      unlink(path_.c_str());
    }
  }

  int fd_;
  int wakeRead_;
  int wakeWrite_;
  std::string path_;
  struct stat bound_;
  std::atomic<bool> interrupted_{false};
};

// A socket file nobody accepts on is left by a process that died; a live one is busy.
bool EndpointIsLive(const sockaddr_un& address) {
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  bool live = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
              errno == EAGAIN;
  close(probe);
  return live;
}

// Every connection takes a descriptor: a server's kMaxConnections would not fit under the usual
// soft limit of 1024, so it is raised to the hard limit, once per process.
void RaiseDescriptorLimit() {
  static const bool raised = [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }();
  (void)raised;
}

}  // namespace

ResultCode Listen(std::uint32_t moduleId, const std::string& address,
                  std::unique_ptr<Listener>* out) {
  sockaddr_un local;
  if (!FillSocketAddress(address, &local)) return KV_RESULT(moduleId, 0, IpcErrEndpointDir);
  RaiseDescriptorLimit();
  struct stat existing;
  if (lstat(address.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return KV_RESULT(moduleId, 0, IpcErrListen);
    if (EndpointIsLive(local)) return KV_RESULT(moduleId, 0, IpcErrEndpointBusy);
    unlink(address.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return KV_RESULT(moduleId, 0, IpcErrResources);
  // The backlog holds a whole module's worth of connections arriving at once (the system may cap
  // it lower; a client then waits for room, Connect).
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd);
    return KV_RESULT(moduleId, 0, IpcErrListen);
  }
  struct stat bound;
  if (chmod(address.c_str(), 0600) != 0 || lstat(address.c_str(), &bound) != 0 ||
      listen(fd, static_cast<int>(kMaxConnections)) != 0) {
    close(fd);
    unlink(address.c_str());
    return KV_RESULT(moduleId, 0, IpcErrListen);
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    close(fd);
    unlink(address.c_str());
    return KV_RESULT(moduleId, 0, IpcErrResources);
  }
  *out = std::make_unique<SocketListener>(fd, wake, address, bound);
  return 0;
}

}  // namespace kv::ipc
