// The 32-bit result of every operation that can fail:
//   bits 31..20 line of the statement that made it, 19..12 module id, 11..10 flags, 9..0 number.
// A code is a failure when its number is non-zero. Codes are returned, never thrown.
#pragma once

#include <cstdint>

#include "framework/ModuleIds.h"

using ResultCode = std::uint32_t;

// The agent's module id shifted into place: the tag of its trace lines.
constexpr std::uint32_t AgentTraceTag = AgentModuleId << 12;

// Flag carried by the relay-down codes.
constexpr std::uint32_t RelayDownFlag = 0x400;

// Error numbers that the agent makes.
enum AgentError : std::uint32_t {
  ErrRelayDown = 0x001,     // a command or query cannot go out: the Dispatch transport is not open
  ErrModuleLoad = 0x002,    // a component module cannot be loaded or has no KvCreateObject
  ErrNullArgument = 0x005,  // the relay callback got no context
  ErrProcMissing = 0x006,   // a function is missing from a loaded system library
  ErrBufferTooSmall = 0x00D,  // a path and its separator would not fit in 260 characters
  ErrSystemCall = 0x100,      // a system call failed: starting the service dispatcher
  ErrCreateFile = 0x105,      // a file cannot be created
  ErrCreateEvent = 0x10F,     // the run loop's stop event cannot be created
  ErrUnavailable = 0x110,     // a library, interface or transport cannot be obtained
  ErrStopping =
      0x111,  // a command was not sent: the service is not running (stopping) and waits on no peer
};

constexpr ResultCode MakeResultCode(std::uint32_t line, std::uint32_t module, std::uint32_t flags,
                                    std::uint32_t number) {
  return ((line & 0xFFFu) << 20) | ((module & 0xFFu) << 12) | (flags & 0xC00u) | (number & 0x3FFu);
}

constexpr bool IsFailure(ResultCode code) { return (code & 0x3FFu) != 0; }
constexpr std::uint32_t LineOf(ResultCode code) { return code >> 20; }
constexpr std::uint32_t ModuleOf(ResultCode code) { return (code >> 12) & 0xFFu; }
constexpr std::uint32_t FlagsOf(ResultCode code) { return code & 0xC00u; }
constexpr std::uint32_t NumberOf(ResultCode code) { return code & 0x3FFu; }

// Makes a code at the statement that detects the failure; the line is that statement's own.
#define KV_RESULT(module, flags, number) MakeResultCode(__LINE__, (module), (flags), (number))
#define KV_AGENT_RESULT(number) KV_RESULT(AgentModuleId, 0, (number))
#define KV_RELAY_DOWN() KV_RESULT(AgentModuleId, RelayDownFlag, ErrRelayDown)
