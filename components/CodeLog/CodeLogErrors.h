// Codes made by the CodeLog module (module id 0x18). ILog::Write has no result: a line that
// cannot be written is dropped.
#pragma once

#include <cstdint>

#include "framework/ResultCode.h"

enum CodeLogError : std::uint32_t {
  CodeLogErrUnknownInterface = 0x004,  // KvCreateObject: an interface id this module does not serve
  CodeLogErrBadArgument =
      0x005,  // KvCreateObject: null out pointer, or a first argument other than 0x00010000
  CodeLogErrNoMemory = 0x008,  // KvCreateObject: the creator cannot be allocated
};

#define KV_CODELOG_RESULT(number) KV_RESULT(CodeLogModuleId, 0, (number))
