// Codes made by the Utility module (module id 0xA8). Its log lines carry the tag 0xA8000.
#pragma once

#include <cstdint>

#include "framework/ResultCode.h"

constexpr std::uint32_t UtilityTraceTag = UtilityModuleId << 12;

enum UtilityError : std::uint32_t {
  UtilityErrUnknownInterface = 0x004,  // KvCreateObject: an interface id this module does not serve
  UtilityErrBadArgument =
      0x005,  // KvCreateObject: null out pointer or first argument other than 0x00010000;
              // OpenProcessByName: null handle pointer or empty name
  UtilityErrNoMemory = 0x008,         // an allocation failed
  UtilityErrProcessList = 0x100,      // the list of running processes cannot be read
  UtilityErrResultsFile = 0x105,      // ReportResult: the results file cannot be opened or written
  UtilityErrProcessNotFound = 0x120,  // OpenProcessByName: no running process has that image name
  UtilityErrOpenProcess =
      0x121,  // OpenProcessByName: matching processes exist, none could be opened
};

#define KV_UTILITY_RESULT(number) KV_RESULT(UtilityModuleId, 0, (number))
