// Peers that break the framing: each loses its own connection, and the relay goes on serving
// everybody else, including peers that connect and hold.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "components/ipc/Budgets.h"
#include "components/ipc/IpcErrors.h"
#include "components/ipc/Stream.h"
#include "components/ipc/Transports.h"
#include "tests/unit/ipc/IpcTestSupport.h"

namespace kv::ipc {
namespace {

using test::CallText;
using test::ConnectPeer;
using test::ConnectRaw;
using test::EncodeFrame;
using test::IpcCode;
using test::PartsOf;
using test::SeesEnd;
using test::SendRaw;

// Atomic because the transport may call the handler on another thread while the test reads the
// count. The test sets it back to zero before opening.
std::atomic<int> g_deliveries{0};

// A request that came before its connection broke may or may not be delivered: it is not counted.
ResultCode Echo(void*, const void* data, std::uint32_t size, void* reply,
                std::uint32_t* replySize) {
  if (size != 6 || std::memcmp(data, "before", 6) != 0) ++g_deliveries;
  std::memcpy(reply, data, size);
  *replySize = size;
  return 0;
}

// Makes a header that announces a length without sending any payload, so a row can state a size
// that was never built.
std::vector<std::uint8_t> Header(std::uint32_t kind, std::uint32_t length) {
  auto bytes = EncodeFrame(kind, 1, 0, "");
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  return bytes;
}

std::vector<std::uint8_t> Then(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With a timeout of zero, poll returns 0 only when there is nothing to read and no hang-up.
// Waiting data would therefore count as not open, so this suits only peers that expect no reply.
bool StillOpen(int fd) {
  pollfd wait = {fd, POLLIN, 0};
  return poll(&wait, 1, 0) == 0;
}

// A running-task query sent to the worker; *reply is what it answered.
ResultCode SendQuery(ITransmit* dispatch, std::string* reply) {
  char bytes[32];
  std::uint32_t replySize = sizeof(bytes);
  ResultCode result = dispatch->Send("query", 5, bytes, &replySize);
  reply->assign(bytes, replySize);
  return result;
}

class IpcHostilePeerTest : public test::IpcDirTest {
 protected:
  // An open Dispatch whose worker is a raw peer that has attached and been served one request,
  // so that the transport's Sends go to it; *raw is -1 when it could not attach.
  ITransmit* DispatchToRawWorker(int* raw) {
    ITransmit* dispatch = NewDispatchTransport();
    *raw =
        dispatch->Open(1, &Echo, nullptr, 0) == 0 ? ConnectRaw(SocketPath(Endpoint::Dispatch)) : -1;
    Frame frame;
    if (*raw >= 0 && (!SendRaw(*raw, Then(EncodeFrame(FrameAttach, 0, 0, ""),
                                          EncodeFrame(FrameRequest, 1, 0, "sync"))) ||
                      !test::ReadRawFrame(*raw, &frame))) {
      close(*raw);
      *raw = -1;
    }
    return dispatch;
  }
};

// After each broken peer the same good connection makes a call, so damage that spreads from one
// connection to another shows up at the row that caused it.
TEST_F(IpcHostilePeerTest, BrokenFramingClosesOnlyThatConnection) {
  g_deliveries = 0;
  ITransmit* transmit = NewTransmitTransport();
  ASSERT_EQ(transmit->Open(1, &Echo, nullptr, 0), 0u);
  const std::string path = SocketPath(Endpoint::Transmit);
  // Both silent peers connect before the hostile ones and stay for the whole loop, so every later
  // call is served while they hold their connections.
  int holder = ConnectRaw(path);     // connects and says nothing
  int midHeader = ConnectRaw(path);  // starts a header and stops
  ASSERT_GE(holder, 0);
  ASSERT_GE(midHeader, 0);
  std::vector<std::uint8_t> partHeader = EncodeFrame(FrameRequest, 1, 0, "");
  // Ten bytes are half of the 20-byte header, and they are valid so far. The relay can only wait
  // for more and has no reason to close.
  partHeader.resize(10);
  ASSERT_TRUE(SendRaw(midHeader, partHeader));
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool hangUp;  // the peer ends its sending side after the bytes
  };
  // The whole frame would be 32 bytes; 25 leave the header and five of the twelve payload bytes.
  // Such a prefix is not an error by itself, which is why its row also needs the hang-up.
  std::vector<std::uint8_t> truncated = EncodeFrame(FrameRequest, 3, 0, "twelve bytes");
  truncated.resize(25);
  const Row rows[] = {
      {"length over the maximum", Header(FrameRequest, kMaxPayload + 1), false},
      {"length 0xFFFFFFFF", Header(FrameReply, 0xFFFFFFFFu), false},
      {"text garbage", {'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'}, false},
      {"unknown kind", Header(9, 0), false},
      {"frame cut short, then hang-up", truncated, true},
      {"header cut short, then hang-up", Header(FrameRequest, 4), true},
      {"good request, then garbage",
       Then(EncodeFrame(FrameRequest, 4, 0, "before"), {0xDE, 0xAD, 0xBE, 0xEF}), false},
  };
  int expected = 0;
  auto good = ConnectPeer(Endpoint::Transmit);
  ASSERT_TRUE(good);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int hostile = ConnectRaw(path);
    ASSERT_GE(hostile, 0);
    ASSERT_TRUE(SendRaw(hostile, row.bytes));
    // Only the sending side is shut, so the test can still read and see the relay close its end.
    if (row.hangUp) shutdown(hostile, SHUT_WR);
    EXPECT_TRUE(SeesEnd(hostile)) << "the relay closes the broken connection";
    close(hostile);
    std::string reply;
    // The row's name is the payload, so the echo must belong to this very call and not to an
    // earlier one.
    EXPECT_EQ(CallText(*good, row.name, &reply), 0u);
    EXPECT_EQ(reply, row.name);
    ++expected;
  }
  auto late = ConnectPeer(Endpoint::Transmit);
  ASSERT_TRUE(late);
  EXPECT_EQ(CallText(*late, "a newcomer is served too", nullptr), 0u);
  ++expected;
  // Seven rows with one good call each and the newcomer make eight. A higher count would mean that
  // bytes from a broken frame had reached the handler.
  EXPECT_EQ(g_deliveries.load(), expected);
  // This has to be checked before Release, which ends these two connections as well.
  EXPECT_TRUE(StillOpen(holder));
  EXPECT_TRUE(StillOpen(midHeader));
  transmit->Release();
  EXPECT_TRUE(SeesEnd(holder)) << "Release ends the holders as well";
  EXPECT_TRUE(SeesEnd(midHeader));
  close(holder);
  close(midHeader);
}

TEST_F(IpcHostilePeerTest, ABrokenReplyFailsTheSendAndStrayRepliesAreIgnored) {
  int raw = -1;
  ITransmit* dispatch = DispatchToRawWorker(&raw);
  ASSERT_GE(raw, 0);
  Frame frame;
  struct Outcome {
    ResultCode result = 0;
    std::string reply;
  };
  auto send = [&](Outcome* outcome) { outcome->result = SendQuery(dispatch, &outcome->reply); };

  Outcome answered;
  std::thread first(send, &answered);
  ASSERT_TRUE(test::ReadRawFrame(raw, &frame));
  ASSERT_TRUE(SendRaw(raw, EncodeFrame(FrameReply, frame.header.requestId + 100, 7, "stray")));
  ASSERT_TRUE(SendRaw(raw, EncodeFrame(FrameReply, frame.header.requestId, 0x2DA06401, "real")));
  first.join();
  EXPECT_EQ(answered.result, 0x2DA06401u);
  EXPECT_EQ(answered.reply, "real");

  Outcome broken;
  std::thread second(send, &broken);
  ASSERT_TRUE(test::ReadRawFrame(raw, &frame));
  ASSERT_TRUE(SendRaw(raw, Header(FrameReply, kMaxPayload + 1)));
  second.join();
  EXPECT_EQ(PartsOf(broken.result), IpcCode(DispatchModuleId, IpcErrConnectionLost));
  EXPECT_TRUE(SeesEnd(raw));
  close(raw);
  dispatch->Release();
}

// A frame announced large and sent in part is charged what it holds (not what it announced),
// from its first bytes on, and given back when its peer is closed for not finishing it in time;
// the time runs on every frame, not only the first.
TEST_F(IpcHostilePeerTest, AHalfSentFrameIsChargedWhatItHoldsAndClosedWhenItIsLate) {
  ITransmit* transmit = NewTransmitTransport();
  ASSERT_EQ(transmit->Open(1, &Echo, nullptr, 0), 0u);
  const std::size_t before = Load().requestBytes.load();
  int slow = ConnectRaw(SocketPath(Endpoint::Transmit));
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(SendRaw(slow, EncodeFrame(FrameRequest, 1, 0, "first")));
  Frame frame;
  ASSERT_TRUE(test::ReadRawFrame(slow, &frame)) << "a whole first frame is served";
  constexpr std::size_t kSent = 100 * 1024;
  ASSERT_TRUE(SendRaw(
      slow, Then(Header(FrameRequest, kMaxPayload), std::vector<std::uint8_t>(kSent, 'p'))));
  std::size_t charged = 0;
  for (int i = 0; i < 500 && charged < kSent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    charged = Load().requestBytes.load() - before;
  }
  EXPECT_GE(charged, kSent) << "the bytes of a frame being read are charged";
  EXPECT_LT(charged, kSent * 3) << "charged for what it announced, not what it sent";
  EXPECT_TRUE(SeesEnd(slow)) << "a frame begun and never finished holds its connection";
  close(slow);
  transmit->Release();
  EXPECT_EQ(Load().requestBytes.load(), before) << "the charge was not given back";
}

// The worker answers one call twice, and ids it was never asked: the first answer stands, the
// strays are dropped, and a peer that keeps sending them is closed.
TEST_F(IpcHostilePeerTest, TheFirstAnswerStandsAndAPeerOfStrayRepliesIsClosed) {
  int raw = -1;
  ITransmit* dispatch = DispatchToRawWorker(&raw);
  ASSERT_GE(raw, 0);
  Frame frame;
  for (int round = 0; round < 5; ++round) {
    std::string answer;
    ResultCode result = 1;
    std::thread caller([&] { result = SendQuery(dispatch, &answer); });
    ASSERT_TRUE(test::ReadRawFrame(raw, &frame));
    // Both in one write, so that the second is read while the caller is still on its way out.
    ASSERT_TRUE(SendRaw(raw, Then(EncodeFrame(FrameReply, frame.header.requestId, 0, "first"),
                                  EncodeFrame(FrameReply, frame.header.requestId, 0, "again"))));
    caller.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(answer, "first") << "round " << round;
  }
  std::vector<std::uint8_t> strays;
  for (std::uint32_t i = 0; i <= kStrayReplyLimit; ++i)
    strays = Then(strays, EncodeFrame(FrameReply, 0x7000 + i, 0, "never asked"));
  ASSERT_TRUE(SendRaw(raw, strays));
  EXPECT_TRUE(SeesEnd(raw)) << "a peer that keeps answering what nobody asked stays";
  close(raw);
  dispatch->Release();
}

// A listener whose backlog is full is there, only busy: Connect waits its bounded time for room
// and then says busy, not that nobody listens; one that nobody holds is absent at once.
TEST_F(IpcHostilePeerTest, AFullBacklogIsBusyNotAbsent) {
  const std::string path = dir_ + "/busy.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 0), 0);  // never accepts
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());
  std::atomic<bool> done{false};
  ResultCode code = 0;
  std::thread connecting([&] {
    std::unique_ptr<Stream> stream;
    code = Connect(TransmitModuleId, path, &stream);
    done = true;
  });
  for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool bounded = done.load();
  if (!bounded) {
    close(listener);  // wakes a connect that would wait for ever
    listener = -1;
  }
  connecting.join();
  EXPECT_TRUE(bounded) << "the connect was not bounded";
  EXPECT_EQ(PartsOf(code), IpcCode(TransmitModuleId, IpcErrBusy));
  for (int fd : queued) close(fd);
  if (listener >= 0) close(listener);
  unlink(path.c_str());
  std::unique_ptr<Stream> stream;
  EXPECT_EQ(PartsOf(Connect(TransmitModuleId, path, &stream)),
            IpcCode(TransmitModuleId, IpcErrPeerAbsent));
}

}  // namespace
}  // namespace kv::ipc
