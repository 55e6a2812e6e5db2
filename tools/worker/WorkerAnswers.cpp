// What the worker answers to each request, apart from its transport.
#include "tools/worker/WorkerAnswers.h"

#include <cstdio>
#include <cstring>

#include "tools/worker/CommandPacketView.h"

namespace kv::worker {
namespace {

// Decides the result, reply size and log line for one request, without sending anything or keeping
// state between calls. AnswerRequest sorts requests by their first four bytes: those with the
// packet magic go to AnswerPacket, and the rest are echoed with a result that RequestedResult may
// read from their text.
constexpr char kResultPrefix[] = "result=0x";

bool RequestedResult(const std::uint8_t* data, std::uint32_t size, ResultCode* result) {
  const std::uint32_t prefix = sizeof(kResultPrefix) - 1;
  if (size <= prefix || std::memcmp(data, kResultPrefix, prefix) != 0) return false;
  ResultCode value = 0;
  std::uint32_t at = prefix;
  // Takes at most eight hex digits and stops at the first other character: "result=0x1f!" gives 1
  // * 16 + 15 = 31.
  for (; at < size && at < prefix + 8; ++at) {
    char c = static_cast<char>(data[at]);
    int digit = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
    if (digit < 0) break;
    value = (value << 4) | static_cast<ResultCode>(digit);
  }
  // A prefix with no digit after it asks for nothing.
  if (at == prefix) return false;
  *result = value;
  return true;
}

ResultCode AnswerPacket(const CommandPacketView& packet, const std::function<bool()>& taskRunning) {
  if (!packet.Valid()) return KV_RESULT(WorkerModuleId, 0, WorkerErrBadPacket);
  switch (packet.command) {
    case CommandLogOn:
    case CommandLogOff:
    case CommandStartup:
    case CommandShutDown:
      return 0;
    case CommandQueryRunningTask:
      return taskRunning() ? 0 : KV_RESULT(WorkerModuleId, 0, WorkerErrNoTask);
  }
  return KV_RESULT(WorkerModuleId, 0, WorkerErrUnknownCommand);
}

}  // namespace

Answer AnswerRequest(const std::uint8_t* data, std::uint32_t size,
                     const std::function<bool()>& taskRunning, ResultCode relayResult) {
  Answer answer;
  if (LooksLikePacket(data, size)) {
    CommandPacketView packet = ReadCommandPacket(data, size);
    answer.result = AnswerPacket(packet, taskRunning);
    answer.logLine = PacketLine(packet);
    return answer;
  }
  answer.relayed = true;
  answer.result = relayResult;
  RequestedResult(data, size, &answer.result);
  answer.replySize = size;
  char line[64];
  std::snprintf(line, sizeof(line), "relay bytes=%u result=0x%x", size, answer.result);
  answer.logLine = line;
  return answer;
}

}  // namespace kv::worker
