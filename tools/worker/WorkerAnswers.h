// What the worker answers. Its codes carry WorkerModuleId, made with KV_RESULT.
//   packets: command 14 (is a task running) succeeds only while a task runs; 6, 7, 8 and 9
//            succeed; other commands fail with WorkerErrUnknownCommand, malformed packets with
//            WorkerErrBadPacket. The reply is empty.
//   anything else is a relayed request: echoed, with result 0 unless the bytes start with
//            "result=0x<hex>", which asks for that result; --relay-result sets another default.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "framework/ResultCode.h"

namespace kv::worker {

using ::WorkerModuleId;
enum WorkerError : std::uint32_t {
  WorkerErrNoTask = 0x001,          // the running-task query while no task runs
  WorkerErrBadPacket = 0x002,       // a packet whose fixed fields or body are not as laid out
  WorkerErrUnknownCommand = 0x003,  // a well-formed packet with a command the worker does not know
};

struct Answer {
  ResultCode result = 0;
  std::uint32_t replySize = 0;
  bool relayed = false;  // not a command packet
  std::string logLine;
};

// Answers one request; for a relayed one the reply bytes are the request's (copied by the caller).
// taskRunning is asked only by the running-task query (the worker looks at a file for it).
Answer AnswerRequest(const std::uint8_t* data, std::uint32_t size,
                     const std::function<bool()>& taskRunning, ResultCode relayResult);

}  // namespace kv::worker
