// MiniDumpWriteDump into a file without crashing anything, read back field by field.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "platform/Win32.h"
#include "platform/posix/SignalContext.h"
#include "tests/unit/dbghelp/DebugHelpLibrary.h"
#include "tests/unit/dbghelp/MinidumpFile.h"

namespace {

// The tests dump the running process through MiniDumpWriteDump and compare the file with facts
// gathered another way: registers just captured, uname, dladdr and the executable's section
// headers. WriteCapturedDump fills a CapturedCrash from its own live frame and writes the file,
// WriteAndLoad reads it back into dump_, and the tests look streams up by type and follow their
// RVAs. The fixture's path_, crash_ and dump_ belong together, so a dump has to be written and
// loaded before a stream is looked up. The last test writes no dump to read; it checks the error
// codes of refused calls.
constexpr uint32_t kThreadList = 3, kModuleList = 4, kMemoryList = 5, kException = 6,
                   kSystemInfo = 7, kMiscInfo = 15, kMemoryInfoList = 16, kCpuInfo = 0x47670003,
                   kProcStatus = 0x47670004, kCmdLine = 0x47670006, kAuxv = 0x47670008,
                   kMaps = 0x47670009;

// The process id in the name keeps test programs running at the same time off each other's dump.
// Within one process the same name gives the same path again, so the file is removed between
// tests.
std::string TempPath(const char* name) {
  const char* base = getenv("TMPDIR");
  return std::string(base != nullptr ? base : "/tmp") + "/" + name + "." +
         std::to_string(getpid()) + ".dmp";
}

// A thread that waits in the kernel, so that the writer can find its stack.
class BlockedThread {
 public:
  BlockedThread() {
    // Without a pipe no thread starts and id_ stays 0, a task that does not exist, so InRead() is
    // false.
    if (pipe(fds_) != 0) return;
    std::promise<DWORD> started;
    std::future<DWORD> id = started.get_future();
    // The thread hands over its id before it blocks, because nothing can be got from it afterwards
    // until the destructor writes to the pipe.
    thread_ = std::thread([this, &started] {
      started.set_value(GetCurrentThreadId());
      char byte;
      // A failed read, such as one interrupted by a signal, is tried again, so the thread stays
      // blocked until its byte comes.
      while (read(fds_[0], &byte, 1) < 0) {
      }
    });
    // Waits for the id, which InRead() needs for its /proc path. The poll that follows gives up
    // after 10000 sleeps of 1 ms, about ten seconds, so the test asserts InRead() once more
    // itself.
    id_ = id.get();
    // Into read(): a thread still running only loses its stack in the dump.
    for (int i = 0; i < 10000 && !InRead(); ++i) usleep(1000);
  }
  ~BlockedThread() {
    // The byte ends the thread's read and has to come before the join, which would otherwise wait
    // forever; hence the abort when it cannot be written. The descriptors are closed after the
    // join, when the thread no longer uses them.
    if (write(fds_[1], "x", 1) != 1) abort();
    thread_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  DWORD id() const { return id_; }
  // The thread sleeps in the read system call (its number is the first field).
  bool InRead() const {
    std::ifstream syscall("/proc/self/task/" + std::to_string(id_) + "/syscall");
    long number = -1;
    // For a thread that is running the file holds the word "running" instead of a number, so the
    // extraction fails and the answer is false, as it is when the file cannot be opened.
    return static_cast<bool>(syscall >> number) && number == SYS_read;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
  DWORD id_ = 0;
};

// The pieces a crash hands over, made from this frame's own registers.
struct CapturedCrash {
  ucontext_t uc;
  CONTEXT context;
  EXCEPTION_RECORD record;
  // Points at record and context in this same object, so a copy of the struct would still refer to
  // the original.
  EXCEPTION_POINTERS pointers;
  // Where WriteCapturedDump returns to; the thread test searches the dumped stack for this value.
  uint64_t returnAddress;
};

// Writes the dump while the frame that the context was taken in is still live.
__attribute__((noinline)) BOOL WriteCapturedDump(const std::string& path, CapturedCrash* crash,
                                                 const EXCEPTION_RECORD& record) {
  // Clears what an earlier capture left, since the exception test uses one CapturedCrash for
  // several dumps.
  memset(&crash->uc, 0, sizeof(crash->uc));
  getcontext(&crash->uc);
  kv::platform::ContextFromUcontext(crash->uc, &crash->context);
  crash->record = record;
  crash->pointers = {&crash->record, &crash->context};
  // The function is not inlined, so it has a return address of its own, stored on the stack above
  // the stack pointer that getcontext has just saved.
  crash->returnAddress = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  return WriteDumpFile(path, GetCurrentThreadId(), &crash->pointers);
}

// A write (1) to address 0x10, the two parameters Windows gives an access violation, followed by
// the signal number and its code. The exception test expects SIGSEGV, SEGV_MAPERR and 0x10 back
// from these slots.
EXCEPTION_RECORD AccessViolationRecord() {
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  record.ExceptionAddress = reinterpret_cast<void*>(&AccessViolationRecord);
  record.NumberParameters = 4;
  record.ExceptionInformation[0] = 1;
  record.ExceptionInformation[1] = 0x10;
  record.ExceptionInformation[2] = SIGSEGV;
  record.ExceptionInformation[3] = SEGV_MAPERR;
  return record;
}

// The build id from the file's section headers: another road than the writer's, which reads
// the loaded image's program headers.
std::vector<uint8_t> BuildIdOfFile(const std::string& path) {
  // Opened at its end, so that tellg() gives the file's size for the buffer.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<char> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Elf64_Ehdr elf;
  memcpy(&elf, bytes.data(), sizeof(elf));
  for (int i = 0; i < elf.e_shnum; ++i) {
    Elf64_Shdr section;
    memcpy(&section, bytes.data() + elf.e_shoff + i * sizeof(Elf64_Shdr), sizeof(section));
    if (section.sh_type != SHT_NOTE) continue;
    Elf64_Nhdr note;
    memcpy(&note, bytes.data() + section.sh_offset, sizeof(note));
    if (note.n_type != NT_GNU_BUILD_ID) continue;
    // The note's name is padded to a multiple of four before the id begins. For "GNU" with its
    // terminator n_namesz is 4, (4 + 3) & ~3 is 4, and the id starts 12 + 4 = 16 bytes into the
    // section.
    const char* desc =
        bytes.data() + section.sh_offset + sizeof(note) + ((note.n_namesz + 3) & ~3u);
    return std::vector<uint8_t>(desc, desc + note.n_descsz);
  }
  return {};
}

// readlink writes no terminator, so the buffer starts zeroed and its last byte is held back. A
// failed call gives an empty string.
std::string ExecutablePath() {
  char path[PATH_MAX] = {};
  return readlink("/proc/self/exe", path, sizeof(path) - 1) > 0 ? path : "";
}

class MinidumpWriter : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can call through the
  // loaded function without checking it again.
  void SetUp() override {
    ASSERT_NE(LoadMiniDumpWriteDump(), nullptr) << "DbgHelp.dll beside the platform library";
  }
  void TearDown() override { unlink(path_.c_str()); }

  // A dump with the access-violation record, read back into dump_.
  void WriteAndLoad(const EXCEPTION_RECORD& record = AccessViolationRecord()) {
    ASSERT_TRUE(WriteCapturedDump(path_, &crash_, record)) << GetLastError();
    ASSERT_TRUE(dump_.Load(path_));
  }

  // Thread ids in the thread list, each with its record's offset.
  std::vector<std::pair<uint32_t, uint64_t>> Threads() const {
    std::vector<std::pair<uint32_t, uint64_t>> threads;
    DumpStream list = dump_.Find(kThreadList);
    for (uint32_t i = 0; i < dump_.U32(list.rva); ++i) {
      // The records follow a four-byte count, 48 bytes apart: the one with index 2 lies at rva + 4
      // + 96.
      uint64_t at = list.rva + 4 + uint64_t{i} * md::kThreadSize;
      threads.emplace_back(dump_.U32(at), at);
    }
    return threads;
  }

  std::string path_ = TempPath("MinidumpWriter");
  // Kept after the dump is written, so that the tests can compare the file with the registers and
  // return address captured for it.
  CapturedCrash crash_;
  MinidumpFile dump_;
};

TEST_F(MinidumpWriter, HeaderAndEveryStreamOnceWithTheRecordSizesReadersStepBy) {
  WriteAndLoad();
  EXPECT_EQ(dump_.U32(0), 0x504D444Du);
  // The low half is the format's version; the high half is left to the writing implementation and
  // so is masked off.
  EXPECT_EQ(dump_.U32(4) & 0xFFFF, 0xA793u);
  EXPECT_EQ(dump_.U64(24), 0u);  // flags of the normal dump type
  for (uint32_t type : {kThreadList, kModuleList, kMemoryList, kException, kSystemInfo, kMiscInfo,
                        kMemoryInfoList, kCpuInfo, kProcStatus, kCmdLine, kAuxv, kMaps}) {
    SCOPED_TRACE(testing::Message() << "stream type 0x" << std::hex << type);
    EXPECT_EQ(dump_.Count(type), 1);
    DumpStream stream = dump_.Find(type);
    EXPECT_TRUE(dump_.Has(stream.rva, stream.size));
    EXPECT_EQ(stream.rva % 4, 0u);
  }
  // A list's size has to follow from its own count, or a reader stepping by record size would go
  // astray: three threads make 4 + 3 * 48 = 148 bytes.
  EXPECT_EQ(dump_.Find(kThreadList).size,
            4 + dump_.U32(dump_.Find(kThreadList).rva) * md::kThreadSize);
  EXPECT_EQ(dump_.Find(kModuleList).size,
            4 + dump_.U32(dump_.Find(kModuleList).rva) * md::kModuleSize);
  EXPECT_EQ(dump_.Find(kMemoryList).size,
            4 + dump_.U32(dump_.Find(kMemoryList).rva) * md::kMemoryDescriptorSize);
  EXPECT_EQ(dump_.Find(kException).size, md::kExceptionSize);
  EXPECT_EQ(dump_.Find(kSystemInfo).size, md::kSystemInfoSize);
  EXPECT_EQ(dump_.Find(kMiscInfo).size, md::kMiscInfoSize);

  // This list starts with its header size, its entry size and a 64-bit count, 16 bytes together,
  // so that readers can step by the sizes given.
  DumpStream info = dump_.Find(kMemoryInfoList);
  EXPECT_EQ(dump_.U32(info.rva), 16u);
  EXPECT_EQ(dump_.U32(info.rva + 4), 48u);
  DumpStream maps = dump_.Find(kMaps);
  std::string mapsText(reinterpret_cast<const char*>(dump_.At(maps.rva)), maps.size);
  // One entry is expected for each line of the maps text in the same dump. Reading /proc/self/maps
  // now could give another count, as mappings change while the test runs. With 30 lines the stream
  // has 16 + 30 * 48 = 1456 bytes.
  uint64_t lines = static_cast<uint64_t>(std::count(mapsText.begin(), mapsText.end(), '\n'));
  EXPECT_EQ(dump_.U64(info.rva + 8), lines);
  EXPECT_EQ(info.size, 16 + lines * 48);
}

TEST_F(MinidumpWriter, ThreadListHasEveryThreadWithStacksAndOnlyTheCrashingOneHasRegisters) {
  BlockedThread blocked;
  ASSERT_TRUE(blocked.InRead()) << "the thread never reached read()";
  WriteAndLoad();
  auto threads = Threads();
  std::set<uint32_t> ids;
  for (auto& [id, at] : threads) ids.insert(id);
  EXPECT_EQ(ids.size(), threads.size()) << "a thread listed twice";
  ASSERT_TRUE(ids.count(GetCurrentThreadId()));
  ASSERT_TRUE(ids.count(blocked.id()));

  // Each descriptor begins with the 64-bit start address of its memory, which is what the threads'
  // stacks are matched by.
  DumpStream memoryList = dump_.Find(kMemoryList);
  std::set<uint64_t> listedStacks;
  for (uint32_t i = 0; i < dump_.U32(memoryList.rva); ++i) {
    listedStacks.insert(dump_.U64(memoryList.rva + 4 + i * md::kMemoryDescriptorSize));
  }
  for (auto& [id, at] : threads) {
    SCOPED_TRACE(testing::Message() << "thread " << id);
    uint64_t stackStart = dump_.U64(at + md::kThreadStackStart);
    uint32_t stackSize = dump_.U32(at + md::kThreadStackSize);
    uint32_t contextSize = dump_.U32(at + md::kThreadContextSize);
    uint32_t contextRva = dump_.U32(at + md::kThreadContextRva);
    // Only the blocked thread is sure to have a stack among the other threads; one that is running
    // may lack it, so the rest are checked just for consistency.
    if (id == blocked.id()) {
      EXPECT_GT(stackSize, 0u);
    }
    if (stackSize > 0) {
      EXPECT_TRUE(listedStacks.count(stackStart)) << "stack missing from the memory list";
    }
    if (id != GetCurrentThreadId()) {
      EXPECT_EQ(contextSize, 0u);
      continue;
    }
    ASSERT_EQ(contextSize, md::kContextSize);
    EXPECT_EQ(memcmp(dump_.At(contextRva), &crash_.context, sizeof(CONTEXT)), 0);
    // The AMD64 bit with the control, integer, segment and floating-point parts: 0x100000 | 1 | 2
    // | 4 | 8.
    EXPECT_EQ(dump_.U32(contextRva + md::kContextFlags), 0x0010000Fu);
    uint64_t rsp = dump_.U64(contextRva + md::kContextRsp);
    EXPECT_EQ(dump_.U64(contextRva + md::kContextRip), crash_.context.Rip);
    // The stack's range includes its start and excludes its end, so the stack pointer may equal
    // the first but not the second.
    EXPECT_LE(stackStart, rsp);
    EXPECT_GT(stackStart + stackSize, rsp);
    // The frame that took the context returns into the test: its return address lies just above.
    uint32_t stackRva = dump_.U32(at + md::kThreadStackRva);
    // Steps through eight-byte slots for at most 4096 bytes, staying inside the dumped stack. An
    // address turns into a file offset by its distance from stackStart: with a start of 0x7000,
    // the slot at 0x7108 is read at stackRva + 0x108.
    bool found = false;
    for (uint64_t a = rsp; a + 8 <= stackStart + stackSize && a < rsp + 4096 && !found; a += 8) {
      found = dump_.U64(stackRva + (a - stackStart)) == crash_.returnAddress;
    }
    EXPECT_TRUE(found) << "no return address above the stack pointer";
  }
  DumpStream exception = dump_.Find(kException);
  EXPECT_EQ(dump_.U32(exception.rva), GetCurrentThreadId());
}

TEST_F(MinidumpWriter, ModuleZeroIsTheExecutableWithItsBuildIdAndThePlatformLibraryWithItsVersion) {
  WriteAndLoad();
  DumpStream list = dump_.Find(kModuleList);
  uint32_t count = dump_.U32(list.rva);
  ASSERT_GT(count, 1u);
  uint64_t first = list.rva + 4;
  EXPECT_EQ(dump_.String(dump_.U32(first + md::kModuleName)), ExecutablePath());
  uint32_t cvSize = dump_.U32(first + md::kModuleCodeViewSize);
  uint32_t cvRva = dump_.U32(first + md::kModuleCodeViewRva);
  std::vector<uint8_t> buildId = BuildIdOfFile(ExecutablePath());
  ASSERT_FALSE(buildId.empty()) << "the test executable is linked with a build id";
  // The record is a four-byte signature followed by the bare id, so a 20-byte build id makes 24
  // bytes.
  ASSERT_EQ(cvSize, 4 + buildId.size());
  EXPECT_EQ(dump_.U32(cvRva), 0x4270454Cu);  // "BpEL"
  EXPECT_EQ(std::vector<uint8_t>(dump_.At(cvRva + 4), dump_.At(cvRva + cvSize)), buildId);
  EXPECT_EQ(dump_.U32(first + md::kModuleVersion), 0u) << "the test has no version note";

  Dl_info platform;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&SetUnhandledExceptionFilter), &platform), 0);
  bool found = false;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = list.rva + 4 + uint64_t{i} * md::kModuleSize;
    // The library is recognised by its load address as dladdr reports it, since its place in the
    // list is not fixed here.
    if (dump_.U64(at + md::kModuleBase) != reinterpret_cast<uint64_t>(platform.dli_fbase)) continue;
    found = true;
    EXPECT_NE(dump_.String(dump_.U32(at + md::kModuleName)).find("libKvPlatform.so"),
              std::string::npos);
    EXPECT_GT(dump_.U32(at + md::kModuleSizeField), 0u);
    // Its version note as the fixed file information: signature, structure version, the file
    // version's two words and the product version's.
    const uint32_t most = KV_VERSION_MAJOR << 16 | KV_VERSION_MINOR, least = KV_VERSION_PATCH << 16;
    // Major and minor share one word, and the patch number takes the upper half of the next:
    // version 2.5.7 gives 0x00020005 and 0x00070000.
    const uint32_t expected[] = {0xFEEF04BDu, 0x00010000u, most, least, most, least};
    for (uint32_t word = 0; word < 6; ++word) {
      EXPECT_EQ(dump_.U32(at + md::kModuleVersion + 4 * word), expected[word]) << word;
    }
  }
  // Without this the test would pass when no module matched and none of the checks in the loop
  // ran.
  EXPECT_TRUE(found);
}

TEST_F(MinidumpWriter, ExceptionStreamCarriesTheSignalAsALinuxDumpDoes) {
  struct Case {
    const char* name;
    EXCEPTION_RECORD record;
    uint32_t signal;
    uint32_t signalCode;
    uint64_t address;
  };
  EXCEPTION_RECORD fromSignal = AccessViolationRecord();
  // With no parameters there is no signal to copy: the expected SIGFPE and FPE_INTDIV have to come
  // from the Windows code, and the address from ExceptionAddress.
  EXCEPTION_RECORD windowsOnly = {};
  windowsOnly.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
  windowsOnly.ExceptionAddress = reinterpret_cast<void*>(0x1234);
  EXCEPTION_RECORD aborted = {};
  aborted.ExceptionCode = STATUS_FATAL_APP_EXIT;
  aborted.ExceptionAddress = reinterpret_cast<void*>(0x5678);
  aborted.NumberParameters = 4;
  aborted.ExceptionInformation[2] = SIGABRT;
  // SI_TKILL is negative, so it is widened with its sign to fill the 64-bit slot; the dump keeps
  // the low 32 bits, 0xFFFFFFFA for -6.
  aborted.ExceptionInformation[3] = static_cast<ULONG_PTR>(int64_t{SI_TKILL});
  const Case cases[] = {
      {"from a signal: the fault address", fromSignal, SIGSEGV, SEGV_MAPERR, 0x10},
      {"Windows code only", windowsOnly, SIGFPE, FPE_INTDIV, 0x1234},
      {"abort: the instruction", aborted, SIGABRT, static_cast<uint32_t>(SI_TKILL), 0x5678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAndLoad(c.record);
    DumpStream exception = dump_.Find(kException);
    EXPECT_EQ(dump_.U32(exception.rva), GetCurrentThreadId());
    // The exception record starts at offset 8, after the thread id and padding. Its code field
    // carries the signal and its flags field the signal code. Fifteen parameters of 8 bytes from
    // offset 40 put the context location at 160.
    EXPECT_EQ(dump_.U32(exception.rva + 8), c.signal);
    EXPECT_EQ(dump_.U32(exception.rva + 12), c.signalCode);
    EXPECT_EQ(dump_.U64(exception.rva + 24), c.address);
    EXPECT_EQ(dump_.U32(exception.rva + 32), c.record.NumberParameters);
    // The context location is the crashing thread's.
    uint32_t contextSize = dump_.U32(exception.rva + 160);
    uint32_t contextRva = dump_.U32(exception.rva + 164);
    EXPECT_EQ(contextSize, md::kContextSize);
    EXPECT_EQ(dump_.U64(contextRva + md::kContextRip), crash_.context.Rip);
  }
}

TEST_F(MinidumpWriter, SystemAndProcessAreThisOne) {
  WriteAndLoad();
  DumpStream system = dump_.Find(kSystemInfo);
  EXPECT_EQ(dump_.U32(system.rva) & 0xFFFF, 9u);   // AMD64
  EXPECT_EQ(dump_.U32(system.rva + 20), 0x8201u);  // Linux
  EXPECT_GE(dump_.At(system.rva)[6], 1);           // processors
  utsname names;
  ASSERT_EQ(uname(&names), 0);
  // atoi stops at the first dot, so a release of "6.8.0" is compared as 6.
  EXPECT_EQ(dump_.U32(system.rva + 8), static_cast<uint32_t>(atoi(names.release)));
  std::string csd = dump_.String(dump_.U32(system.rva + 24));
  // rfind with position 0 can match only at the start, which makes this a prefix test; the text
  // after the release is left open.
  EXPECT_EQ(csd.rfind(std::string("Linux ") + names.release + " ", 0), 0u) << csd;
  DumpStream misc = dump_.Find(kMiscInfo);
  EXPECT_EQ(dump_.U32(misc.rva), 24u);
  // The flag that says the process id field is valid.
  EXPECT_EQ(dump_.U32(misc.rva + 4), 1u);
  EXPECT_EQ(dump_.U32(misc.rva + 8), static_cast<uint32_t>(getpid()));
}

// Null pointers must leave out the exception stream altogether, yet the calling thread still gets
// registers and a stack, so that a reader has a thread to show.
TEST_F(MinidumpWriter, WithoutExceptionInformationTheCallingThreadIsTheFocus) {
  ASSERT_TRUE(WriteDumpFile(path_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(dump_.Load(path_));
  EXPECT_EQ(dump_.Count(kException), 0);
  for (auto& [id, at] : Threads()) {
    if (id != GetCurrentThreadId()) continue;
    EXPECT_EQ(dump_.U32(at + md::kThreadContextSize), md::kContextSize);
    EXPECT_GT(dump_.U32(at + md::kThreadStackSize), 0u);
  }
}

TEST_F(MinidumpWriter, RefusesWhatItCannotWriteWithTheWindowsCode) {
  MiniDumpWriteDumpFn write = LoadMiniDumpWriteDump();
  HANDLE file = CreateFileW(L"/dev/null", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The outer pointer is valid and the two inside are null, so the refusal has to come from
  // looking into the structure.
  EXCEPTION_POINTERS empty = {nullptr, nullptr};
  MINIDUMP_EXCEPTION_INFORMATION noPointers = {GetCurrentThreadId(), &empty, FALSE};
  struct Case {
    const char* name;
    DWORD processId;
    HANDLE file;
    MINIDUMP_TYPE type;
    PMINIDUMP_EXCEPTION_INFORMATION exception;
    DWORD error;
  } cases[] = {
      {"another process", GetCurrentProcessId() + 1, file, MiniDumpNormal, nullptr,
       ERROR_NOT_SUPPORTED},
      {"another dump type", GetCurrentProcessId(), file, MiniDumpWithFullMemory, nullptr,
       ERROR_NOT_SUPPORTED},
      {"no file handle", GetCurrentProcessId(), reinterpret_cast<HANDLE>(0x7FF0), MiniDumpNormal,
       nullptr, ERROR_INVALID_HANDLE},
      {"exception without pointers", GetCurrentProcessId(), file, MiniDumpNormal, &noPointers,
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the code of the case before, so that a refusal that sets none cannot pass on a stale
    // value.
    SetLastError(0);
    EXPECT_EQ(
        write(GetCurrentProcess(), c.processId, c.file, c.type, c.exception, nullptr, nullptr),
        FALSE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  CloseHandle(file);
}

}  // namespace
