// Trace lines go to the CodeLog module's logger; without a logger every trace is skipped and
// nothing else changes.
#pragma once

#include <cstdint>

#include "framework/ComponentInterfaces.h"

// The cached logger, or null when CodeLog cannot give one. Not owned by the caller; the first
// successful fill is kept for the life of the process and never replaced or released. A failed
// fill leaves the cache empty, so the next trace tries again.
ILog* GetLogger();

// Writes "FUN-->%s,LINE-->%d. Err=%d,Ret=0x%x(line:%d)\n" with the thread's last error as it is
// once the logger has been obtained.
void TraceFailure(const wchar_t* function, std::uint32_t line, ResultCode code);

// Writes "TbAssert:(%s),LINE=%d,FILE=%S" and returns: an assertion never stops the program.
void TraceAssertion(const wchar_t* expression, std::uint32_t line, const char* file);

// The line is that of the statement that writes the trace.
#define KV_TRACE_FAILURE(function, code) TraceFailure((function), __LINE__, (code))

#define TbAssert(expression)                                                \
  do {                                                                      \
    if (!(expression)) TraceAssertion(L"" #expression, __LINE__, __FILE__); \
  } while (0)

// A progress line: one ILog::Write at level 1 with the agent's tag.
#define KV_TRACE(...)                                                                     \
  do {                                                                                    \
    if (ILog* kvTraceLog = GetLogger()) kvTraceLog->Write(1, AgentTraceTag, __VA_ARGS__); \
  } while (0)
