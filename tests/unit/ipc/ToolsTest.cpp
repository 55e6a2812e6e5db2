// The worker and relay client programs against the real transports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/ipc/IpcErrors.h"
#include "components/ipc/Transports.h"
#include "framework/CommandPacket.h"
#include "tests/support/ChildProcess.h"
#include "tests/unit/ipc/IpcTestSupport.h"

namespace kv::ipc {
namespace {

using test::CodeParts;
using test::IpcCode;
using test::PartsOf;

// Result codes that come from the worker itself carry this module number, which tells them apart
// from the transports' own codes. The tests expect 0x001 for a query while no task is marked as
// running and 0x002 for a refused packet.
constexpr std::uint32_t kWorkerModule = 0x90;

std::vector<std::uint8_t> Packet(std::uint32_t command, std::uint32_t timeoutMs) {
  CommandPacket packet;
  InitCommandPacket(&packet, command);
  SetPacketTimeout(&packet, timeoutMs);
  return std::vector<std::uint8_t>(packet.bytes, packet.bytes + kCommandPacketSize);
}

// The bytes are taken by value because the one buffer holds the request and then the reply. Its
// size is also the reply's capacity, so this suits peers that answer with no more bytes than they
// were sent.
ResultCode SendBytes(ITransmit* transport, std::vector<std::uint8_t> bytes,
                     std::string* reply = nullptr) {
  std::uint32_t replySize = static_cast<std::uint32_t>(bytes.size());
  ResultCode result = transport->Send(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                      bytes.data(), &replySize);
  // Send has replaced the capacity with the count of reply bytes. A failure leaves 0 there, so
  // *reply becomes empty instead of keeping the request.
  if (reply != nullptr) reply->assign(bytes.begin(), bytes.begin() + replySize);
  return result;
}

ResultCode SendText(ITransmit* transport, const std::string& text, std::string* reply = nullptr) {
  return SendBytes(transport, std::vector<std::uint8_t>(text.begin(), text.end()), reply);
}

// Retries while the outcome is `waiting` (the peer has not come up yet); a hang guard, not a timer.
template <class Attempt>
ResultCode Until(CodeParts waiting, Attempt attempt) {
  ResultCode result = attempt();
  // At most 2000 pauses of 5 ms, about 10 s. Any other outcome, success or a different failure,
  // ends the wait at once; when the tries run out the waiting code itself is returned and the
  // caller's expectation fails.
  for (int tries = 0; tries < 2000 && PartsOf(result) == waiting; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    result = attempt();
  }
  return result;
}

// The first argument is both the program's path and its argv[0], so the list must not be empty.
// Gives -1 when the start fails; otherwise the caller has to Reap the child.
pid_t Spawn(const std::vector<std::string>& args) {
  kv::test::ChildCommand launch;
  launch.program = args.at(0);
  launch.argv = args;
  launch.descriptors = {
      {STDOUT_FILENO, -1}};  // the program's own lines are checked in its log file
  pid_t pid = -1;
  return kv::test::StartChild(launch, &pid) == 0 ? pid : -1;
}

// Blocks until the child is gone. A death by signal is reported as 128 plus its number, so a
// worker killed outright by SIGTERM (15) would give 143 and not the 0 the tests ask for.
int Reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The relay callback behind the tools: "abc" comes back as "cba", and exactly "fail" gives a
// failure code. It reads the request from the end while filling the reply from the start, so the
// two must be separate buffers.
ResultCode NoPeerOrReverse(void*, const void* data, std::uint32_t size, void* reply,
                           std::uint32_t* replySize) {
  auto* in = static_cast<const char*>(data);
  // *replySize is left at the capacity here; the relay client's "fail" row checks that the caller
  // still sees 0 bytes.
  if (size == 4 && std::memcmp(in, "fail", 4) == 0) return 0x22106005;
  for (std::uint32_t i = 0; i < size; ++i) static_cast<char*>(reply)[i] = in[size - 1 - i];
  *replySize = size;
  return 0;
}

class IpcToolsTest : public test::IpcDirTest {
 protected:
  // Both programs have to be there and executable; a test skips itself otherwise, even if it
  // starts only one of them.
  bool HaveTools() const {
    return access(KV_BIN_DIR "/worker", X_OK) == 0 && access(KV_BIN_DIR "/relayclient", X_OK) == 0;
  }
};

TEST_F(IpcToolsTest, WorkerLogsPacketsAnswersTheQueryAndEchoesRelayedRequests) {
  if (!HaveTools()) GTEST_SKIP() << "worker and relayclient are not built";
  ITransmit* dispatch = NewDispatchTransport();
  ASSERT_EQ(dispatch->Open(1, &NoPeerOrReverse, nullptr, 0), 0u);
  const std::string log = dir_ + "/worker.log";
  pid_t worker = Spawn({KV_BIN_DIR "/worker", "--log", log});
  ASSERT_GT(worker, 0);

  ITransmit* command = NewTransmitTransport();
  // The worker was only just started and may not listen yet. Open is simply repeated on the same
  // transport, since a failed Open leaves it closed.
  ASSERT_EQ(Until(IpcCode(TransmitModuleId, IpcErrPeerAbsent),
                  [&] { return command->Open(0, nullptr, nullptr, 0); }),
            0u);
  EXPECT_EQ(SendBytes(command, Packet(8, 180000)), 0u);
  // With byte 12 overwritten the worker refuses the packet with 0x002, yet still logs its command
  // and timeout, as the valid=no line checked below shows.
  std::vector<std::uint8_t> wrongVersion = Packet(6, 180000);
  wrongVersion[12] = 3;
  EXPECT_EQ(PartsOf(SendBytes(command, wrongVersion)), IpcCode(kWorkerModule, 0x002));
  command->Release();

  // The query travels the other way, from the relay to the worker attached to it, and its answer
  // is the result code alone: 0 while a task runs, 0x001 while none does.
  const auto query = [&] { return SendBytes(dispatch, Packet(14, 0)); };
  // NoPeer only means that the worker has not attached yet, so it is waited out. The first answer
  // from the worker itself must be 0x001.
  EXPECT_EQ(PartsOf(Until(IpcCode(DispatchModuleId, IpcErrNoPeer), query)),
            IpcCode(kWorkerModule, 0x001));
  const std::string flag = dir_ + "/task-running";
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // query. The worker has to look for it on each query: creating and unlinking it must change the
  // very next answer.
  std::ofstream(flag).put('1');
  EXPECT_EQ(query(), 0u);
  unlink(flag.c_str());
  EXPECT_EQ(PartsOf(query()), IpcCode(kWorkerModule, 0x001));
  // A signal is handled at some later moment, unlike the flag file, so the old answer is waited
  // out.
  kill(worker, SIGUSR1);
  EXPECT_EQ(Until(IpcCode(kWorkerModule, 0x001), query), 0u);

  std::string reply;
  // A text that starts with result= makes the worker return that code. This one is a failure and
  // loses its reply bytes; 0x12345000 below is a non-zero success and keeps its echo. The text is
  // 24 bytes long, which is the count in the log line checked at the end.
  EXPECT_EQ(SendText(dispatch, "result=0x2bb06110 please", &reply), 0x2BB06110u);
  EXPECT_EQ(reply, "") << "a failure carries no reply bytes";
  EXPECT_EQ(SendText(dispatch, "result=0x12345000", &reply), 0x12345000u);
  EXPECT_EQ(reply, "result=0x12345000");
  EXPECT_EQ(SendText(dispatch, "plain echo", &reply), 0u);
  EXPECT_EQ(reply, "plain echo");

  // The agent goes away and comes back: the worker stays and connects again.
  dispatch->Release();
  dispatch = NewDispatchTransport();
  ASSERT_EQ(dispatch->Open(1, &NoPeerOrReverse, nullptr, 0), 0u);
  // Until the worker has found the new relay, a send ends with NoPeer.
  EXPECT_EQ(Until(IpcCode(DispatchModuleId, IpcErrNoPeer),
                  [&] { return SendText(dispatch, "again", &reply); }),
            0u);
  dispatch->Release();

  kill(worker, SIGTERM);
  // The log is read only after the worker has exited, so that its last lines are in the file.
  EXPECT_EQ(Reap(worker), 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // Each line is looked for anywhere in the log, so neither their order nor repeated queries
  // matter.
  for (const char* line :
       {"packet command=8 timeout=180000 size=312 valid=yes\n",
        "packet command=6 timeout=180000 size=312 valid=no\n",
        "packet command=14 timeout=0 size=312 valid=yes\n", "relay bytes=24 result=0x2bb06110\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.str().find(line), std::string::npos) << text.str();
  }
}

// --quiet-relay (the benchmarks' worker) drops the relayed requests' lines only: the echo and
// the packets' lines stay.
TEST_F(IpcToolsTest, QuietRelayWorkerEchoesWithoutALineAndStillLogsPackets) {
  if (!HaveTools()) GTEST_SKIP() << "worker and relayclient are not built";
  ITransmit* dispatch = NewDispatchTransport();
  ASSERT_EQ(dispatch->Open(1, &NoPeerOrReverse, nullptr, 0), 0u);
  const std::string log = dir_ + "/worker.log";
  pid_t worker = Spawn({KV_BIN_DIR "/worker", "--quiet-relay", "--log", log});
  ASSERT_GT(worker, 0);

  // Once this query is answered the worker is attached, so the echo below needs no retry.
  EXPECT_EQ(PartsOf(Until(IpcCode(DispatchModuleId, IpcErrNoPeer),
                          [&] { return SendBytes(dispatch, Packet(14, 0)); })),
            IpcCode(kWorkerModule, 0x001));
  std::string reply;
  EXPECT_EQ(SendText(dispatch, "quiet echo", &reply), 0u);
  EXPECT_EQ(reply, "quiet echo");
  dispatch->Release();

  kill(worker, SIGTERM);
  EXPECT_EQ(Reap(worker), 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("packet command=14 timeout=0 size=312 valid=yes\n"), std::string::npos)
      << text.str();
  // The worker has already exited, so a missing line was left out and not merely still unwritten.
  EXPECT_EQ(text.str().find("relay bytes="), std::string::npos) << text.str();
}

TEST_F(IpcToolsTest, RelayClientPrintsEachReplyAndFailsOnAFailedOne) {
  if (!HaveTools()) GTEST_SKIP() << "worker and relayclient are not built";
  ITransmit* transmit = NewTransmitTransport();
  ASSERT_EQ(transmit->Open(1, &NoPeerOrReverse, nullptr, 0), 0u);
  struct Row {
    const char* args;
    int exitCode;
    const char* output;
  };
  // Each word after the options is one request. Three clients sending "xy" twice make 3 x 2 = 6
  // lines, all alike, so the order in which the clients finish cannot matter. The last row finds
  // nobody on the worker endpoint: exit code 2 and nothing on standard output.
  const Row rows[] = {
      {"--show abc hello", 0, "result=0x0 bytes=3 text=cba\nresult=0x0 bytes=5 text=olleh\n"},
      {"ok fail", 1, "result=0x0 bytes=2\nresult=0x22106005 bytes=0\n"},
      {"--clients 3 --count 2 xy", 0,
       "result=0x0 bytes=2\nresult=0x0 bytes=2\nresult=0x0 bytes=2\n"
       "result=0x0 bytes=2\nresult=0x0 bytes=2\nresult=0x0 bytes=2\n"},
      {"--endpoint worker nobody-listens", 2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    // The shell splits the arguments and drops the error output, so only standard output is
    // compared. The child inherits KV_IPC_DIR and so finds this test's relay.
    std::string command = std::string(KV_BIN_DIR "/relayclient ") + row.args + " 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), out) != nullptr) text += buffer;
    // Called after the output has been read to its end; pclose waits for the client and returns
    // its wait status.
    int status = pclose(out);
    EXPECT_EQ(WEXITSTATUS(status), row.exitCode);
    EXPECT_EQ(text, row.output);
  }
  transmit->Release();
}

}  // namespace
}  // namespace kv::ipc
