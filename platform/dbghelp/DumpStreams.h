// The streams of a minidump, each written by one function that appends its blocks and returns
// the stream's location for the directory. All are async-signal-safe and allocate nothing.
#pragma once

#include "platform/Win32.h"
#include "platform/dbghelp/DumpWriter.h"
#include "platform/dbghelp/ProcessMaps.h"

namespace kv::dbghelp {

constexpr size_t kMaxThreads = 2048;  // more threads than this are left out of the dump

// The stack memory written with the thread list, listed again in the memory list.
struct StackList {
  MemoryDescriptor stacks[kMaxThreads];
  uint32_t count;
};

// The thread that the dump is about: its id and registers.
struct FocusThread {
  DWORD id;
  const CONTEXT* context;
};

// Every thread of the process with the stack memory that can be found for it; only the focus
// thread has registers. *focusContext receives where its CONTEXT was written.
Location WriteThreadList(DumpWriter& writer, const ProcessMaps& maps, const FocusThread& focus,
                         StackList* stacks, Location* focusContext);
// The ELF images among the mappings, the main executable first.
Location WriteModuleList(DumpWriter& writer, const ProcessMaps& maps);
Location WriteMemoryList(DumpWriter& writer, const StackList& stacks);
Location WriteMemoryInfoList(DumpWriter& writer, const ProcessMaps& maps);
// As readers expect of a Linux dump: the signal number as the code, si_code as the flags.
Location WriteException(DumpWriter& writer, DWORD threadId, const EXCEPTION_RECORD& record,
                        Location context);
Location WriteSystemInfo(DumpWriter& writer);
Location WriteMiscInfo(DumpWriter& writer);

}  // namespace kv::dbghelp
