// kvbench-minimal-relay: the baseline the agent's relay is measured against. The least a relay
// can do on this host: one blocking thread per connection pair, no queues, a 4-byte length
// frame, client -> relay -> echo server over Unix stream sockets.
//
//   kvbench-minimal-relay echo SOCKET              serves SOCKET, sends every frame back
//   kvbench-minimal-relay relay SOCKET UPSTREAM    serves SOCKET; each connection gets its own
//                                                  connection to UPSTREAM and one thread that
//                                                  carries a frame there and its reply back
//
// Prints "listening" once SOCKET takes connections; runs until killed.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "tools/common/ToolPrologue.h"

namespace {

constexpr std::uint32_t kMaxFrame = 1u << 20;

// One frame is in flight per connection (a reply is asked for only after the last one came), so
// a read may take whatever is there: usually the whole frame in one call. The buffer is on the
// connection thread's stack, whose pages the thread library gives back when the thread ends.
struct FrameBuffer {
  char bytes[sizeof(std::uint32_t) + kMaxFrame];
  std::size_t size = 0;  // length word and payload
};

bool ReadFrame(int fd, FrameBuffer* frame) {
  std::size_t have = 0, want = sizeof(std::uint32_t);
  while (have < want) {
    ssize_t got = recv(fd, frame->bytes + have, sizeof(std::uint32_t) + kMaxFrame - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
    if (have >= sizeof(std::uint32_t) && want == sizeof(std::uint32_t)) {
      std::uint32_t length = 0;
      memcpy(&length, frame->bytes, sizeof length);
      if (length > kMaxFrame) return false;
      want += length;
    }
  }
  frame->size = want;
  return have == want;
}

bool WriteFrame(int fd, const FrameBuffer& frame) {
  std::size_t done = 0;
  while (done < frame.size) {
    ssize_t sent = send(fd, frame.bytes + done, frame.size - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

int Serve(const std::string& path) {
  sockaddr_un address = AddressOf(path);
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4096) != 0) {
    perror("kvbench-minimal-relay: listen");
    exit(2);
  }
  return fd;
}

int ConnectTo(const std::string& path) {
  sockaddr_un address = AddressOf(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

void Echo(int client) {
  FrameBuffer frame;
  while (ReadFrame(client, &frame) && WriteFrame(client, frame)) {
  }
  close(client);
}

void Relay(int client, const std::string& upstreamPath) {
  int upstream = ConnectTo(upstreamPath);
  FrameBuffer frame;
  while (upstream >= 0 && ReadFrame(client, &frame) && WriteFrame(upstream, frame) &&
         ReadFrame(upstream, &frame) && WriteFrame(client, frame)) {
  }
  if (upstream >= 0) close(upstream);
  close(client);
}

}  // namespace

constexpr kv::tools::Tool kTool = {
    "kvbench-minimal-relay",
    "kvbench-minimal-relay echo SOCKET\n"
    "kvbench-minimal-relay relay SOCKET UPSTREAM",
    "The baseline the agent's relay is measured against: one blocking thread per connection\n"
    "pair, no queues, a 4-byte length frame. echo serves SOCKET and sends every frame back; relay\n"
    "serves SOCKET and gives each connection its own connection to UPSTREAM. Prints \"listening\"\n"
    "once SOCKET takes connections; runs until killed. Exit status 2 when used wrongly.\n"};

int main(int argc, char** argv) {
  if (int answered = kv::tools::AnswerHelpOrVersion(kTool, argc, argv); answered >= 0)
    return answered;
  std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "echo" && argc == 3) || (mode == "relay" && argc == 4)))
    return kv::tools::UsageError(kTool);
  // Two descriptors per front end in the relay; as many front ends as the agent is asked to take.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  int listener = Serve(argv[2]);
  printf("listening\n");
  fflush(stdout);
  std::string upstream = mode == "relay" ? argv[3] : "";
  for (;;) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        usleep(1000);
        continue;
      }
      return 1;
    }
    if (upstream.empty()) {
      std::thread(Echo, client).detach();
    } else {
      std::thread(Relay, client, upstream).detach();
    }
  }
}
