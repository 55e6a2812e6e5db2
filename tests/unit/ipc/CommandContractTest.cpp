// The command contract: every code the agent's encoder writes, answered by the worker's own reader.
#include <gtest/gtest.h>

#include <cstdint>

#include "framework/CommandPacket.h"
#include "tests/unit/ipc/IpcTestSupport.h"
#include "tools/worker/WorkerAnswers.h"

namespace kv::worker {
namespace {

using ipc::test::CodeParts;
using ipc::test::PartsOf;

// A result code is compared in its three parts, so success means that module, flags and number are
// all zero.
constexpr CodeParts kSuccess{0, 0, 0};
constexpr CodeParts Worker(std::uint32_t number) { return CodeParts{WorkerModuleId, 0, number}; }

// The answer depends on taskRunning as well as on the command, which is why one command can take
// two rows with different results.
struct Row {
  std::uint32_t command;
  bool taskRunning;
  CodeParts result;
};

constexpr Row kRows[] = {
    {CommandLogOn, false, kSuccess},
    {CommandLogOff, false, kSuccess},
    {CommandStartup, false, kSuccess},
    {CommandShutDown, false, kSuccess},
    {CommandQueryRunningTask, true, kSuccess},
    {CommandQueryRunningTask, false, Worker(WorkerErrNoTask)},
    {10, false, Worker(WorkerErrUnknownCommand)},  // a code neither side names
};

TEST(CommandContract, WorkerAnswersEveryCodeTheAgentEncodes) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::Message() << "command " << row.command << " task " << row.taskRunning);
    for (std::uint32_t timeoutMs : {0u, kDefaultCommandTimeoutMs}) {
      CommandPacket packet;
      InitCommandPacket(&packet, row.command);
      SetPacketTimeout(&packet, timeoutMs);
      Answer answer = AnswerRequest(
          packet.bytes, kCommandPacketSize, [&] { return row.taskRunning; }, 0);
      EXPECT_EQ(PartsOf(answer.result), row.result);
      EXPECT_EQ(answer.replySize, 0u);
      char line[96];
      std::snprintf(line, sizeof line, "packet command=%u timeout=%u size=%u valid=yes",
                    row.command, timeoutMs, kCommandPacketSize);
      EXPECT_EQ(answer.logLine, line);
    }
  }
}

TEST(CommandContract, APacketCutShortIsRefused) {
  CommandPacket packet;
  InitCommandPacket(&packet, CommandStartup);
  Answer answer = AnswerRequest(
      packet.bytes, kCommandPacketSize - 1, [] { return false; }, 0);
  EXPECT_EQ(PartsOf(answer.result), Worker(WorkerErrBadPacket));
}

}  // namespace
}  // namespace kv::worker
