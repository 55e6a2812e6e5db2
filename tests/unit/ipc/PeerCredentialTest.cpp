// Peers of another user are refused even when they can reach the socket file. Needs root, to
// become that other user in a child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "components/ipc/IpcErrors.h"
#include "components/ipc/Transports.h"
#include "tests/SkipOrFail.h"
#include "tests/unit/ipc/IpcTestSupport.h"

namespace kv::ipc {
namespace {

constexpr uid_t kNobody = 65534;

std::atomic<int> g_deliveries{0};

ResultCode Count(void*, const void*, std::uint32_t, void*, std::uint32_t* replySize) {
  ++g_deliveries;
  *replySize = 0;
  return 0;
}

enum ChildOutcome { Refused = 0, Answered = 1, NoConnect = 2, NoUser = 3 };

// In the child: become kNobody, connect through path, send one request and see what comes back.
int ConnectAs(uid_t uid, const std::string& path) {
  if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) return NoUser;
  int fd = test::ConnectRaw(path);
  if (fd < 0) return NoConnect;
  if (!test::SendRaw(fd, test::EncodeFrame(FrameRequest, 1, 0, "let me in"))) return Refused;
  Frame reply;
  return test::ReadRawFrame(fd, &reply) ? Answered : Refused;
}

int RunChild(uid_t uid, const std::string& path) {
  pid_t child = fork();
  if (child == 0) _exit(ConnectAs(uid, path));
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class IpcPeerCredentialTest : public test::IpcDirTest {};

TEST_F(IpcPeerCredentialTest, AnotherUserIsDisconnectedRootAndOwnerAreServed) {
  if (geteuid() != 0) KV_SKIP_UNLESS_CI("becoming another user needs root");
  g_deliveries = 0;
  ITransmit* transmit = NewTransmitTransport();
  ASSERT_EQ(transmit->Open(1, &Count, nullptr, 0), 0u);
  // A second name for the socket, in a directory anyone can enter: only the peer check is left.
  char pattern[] = "/tmp/kvipc-open-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string open = pattern, link = open + "/transmit.sock";
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::link(SocketPath(Endpoint::Transmit).c_str(), link.c_str()), 0);
  ASSERT_EQ(chmod(link.c_str(), 0666), 0);

  EXPECT_EQ(RunChild(kNobody, link), Refused);
  EXPECT_EQ(g_deliveries.load(), 0);
  EXPECT_EQ(RunChild(0, link), Answered);
  EXPECT_EQ(g_deliveries.load(), 1);

  transmit->Release();
  std::filesystem::remove_all(open);
}

// The client side checks the server too: a worker endpoint that another user listens on is
// refused before anything is sent; one that root or this user listens on is served.
TEST_F(IpcPeerCredentialTest, ACommandConnectionRefusesAServerOfAnotherUser) {
  if (geteuid() != 0) KV_SKIP_UNLESS_CI("listening as another user needs root");
  const struct {
    const char* name;
    uid_t server;
    bool refused;
  } kCases[] = {{"another user", kNobody, true}, {"root", 0, false}};
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    char pattern[] = "/tmp/kvipc-open-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string open = pattern, socketPath = open + "/worker.sock";
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (row.server != 0 && (setgid(row.server) != 0 || setuid(row.server) != 0)) _exit(NoUser);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          listen(fd, 8) != 0)
        _exit(NoConnect);
      chmod(socketPath.c_str(), 0666);
      char one = 1;
      if (write(ready[1], &one, 1) != 1) _exit(NoConnect);
      for (;;) pause();
    }
    close(ready[1]);
    char one = 0;
    ASSERT_EQ(read(ready[0], &one, 1), 1) << "the server did not start";
    close(ready[0]);
    ASSERT_EQ(symlink(socketPath.c_str(), SocketPath(Endpoint::Worker).c_str()), 0);

    ITransmit* transmit = NewTransmitTransport();
    const ResultCode opened = transmit->Open(0, nullptr, nullptr, 0);
    if (row.refused) {
      EXPECT_EQ(test::PartsOf(opened), test::IpcCode(TransmitModuleId, IpcErrPeerRefused));
    } else {
      EXPECT_EQ(opened, 0u);
    }
    transmit->Release();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    unlink(SocketPath(Endpoint::Worker).c_str());
    std::filesystem::remove_all(open);
  }
}

}  // namespace
}  // namespace kv::ipc
