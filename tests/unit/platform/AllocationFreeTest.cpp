// The layer never allocates through operator new: a program may replace it with one on a private
// heap (the agent does), and then the layer's calls would recurse into HeapAlloc or keep memory
// that HeapDestroy takes away. This program replaces operator new with a counting one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <new>
#include <string>

#include "platform/Win32.h"
#include "tests/unit/platform/PlatformTestSupport.h"

namespace {
// Measures how many times a platform call goes through operator new and expects zero each time.
// The replaced operators all end in CountedAllocation, which raises a per-thread counter, and
// NewCallsDuring compares that counter before and after one call. The tests run handles, heaps,
// files and modules through their life in order, so each step depends on the handle an earlier one
// stored. Most steps check only the count, not the result of the call.
thread_local unsigned newCalls = 0;

void* CountedAllocation(size_t size) {
  ++newCalls;
  // Memory comes from malloc, so counting cannot recurse into operator new. A size of 0 becomes 1
  // because malloc(0) may return null, which the throwing forms would take for a failure.
  return malloc(size ? size : 1);
}
}  // namespace

void* operator new(size_t size) {
  if (void* memory = CountedAllocation(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* memory = CountedAllocation(size)) return memory;
  throw std::bad_alloc();
}
// The nothrow forms pass a null result on to the caller instead of throwing, but they are counted
// the same way.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAllocation(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocation(size);
}
// Every form of delete has to be replaced along with new: the memory came from malloc, so only
// free may release it.
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, size_t) noexcept { free(memory); }
void operator delete[](void* memory, size_t) noexcept { free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { free(memory); }

namespace {

// Runs the call and reports how often it used operator new on this thread.
template <class Call>
unsigned NewCallsDuring(Call call) {
  unsigned before = newCalls;
  call();
  // Reading the difference rather than resetting the counter lets earlier allocations, such as
  // those of the test framework, stay out of the result.
  return newCalls - before;
}

TEST(AllocationFree, HeapsAndEvents) {
  HANDLE heap = nullptr;
  void* block = nullptr;
  EXPECT_EQ(NewCallsDuring([&] { heap = HeapCreate(0, 0x2000, 0); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { block = HeapAlloc(heap, HEAP_ZERO_MEMORY, 64); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { HeapFree(heap, 0, block); }), 0u);
  // This block is not freed, so HeapDestroy runs on a heap that still holds memory.
  EXPECT_EQ(NewCallsDuring([&] { HeapAlloc(heap, 0, 64); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { HeapDestroy(heap); }), 0u);
  EXPECT_EQ(
      NewCallsDuring([&] { HeapFree(GetProcessHeap(), 0, HeapAlloc(GetProcessHeap(), 0, 8)); }),
      0u);

  HANDLE event = nullptr;
  EXPECT_EQ(NewCallsDuring([&] { event = CreateEventW(nullptr, FALSE, FALSE, nullptr); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { SetEvent(event); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { WaitForSingleObject(event, 0); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { CloseHandle(event); }), 0u);
  EXPECT_EQ(
      NewCallsDuring([&] { CloseHandle(OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId())); }),
      0u);
}

TEST(AllocationFree, Files) {
  kv::test::ScratchDirectory directory;
  // The path is converted before anything is measured, because building the string may use
  // operator new itself; the lambdas then only take its c_str().
  std::wstring path = kv::test::Wide(directory.File("file.txt"));
  HANDLE file = INVALID_HANDLE_VALUE;
  char buffer[4] = {'a', 'b', 'c', 'd'};
  DWORD count = 0;
  EXPECT_EQ(NewCallsDuring([&] {
              file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, 0, nullptr);
            }),
            0u);
  EXPECT_EQ(NewCallsDuring([&] { WriteFile(file, buffer, 4, &count, nullptr); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { FlushFileBuffers(file); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { ReadFile(file, buffer, 4, &count, nullptr); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { CloseHandle(file); }), 0u);
}

TEST(AllocationFree, ModulesAndPaths) {
  std::wstring directory = kv::test::Wide(kv::test::ExecutableDirectory());
  HMODULE module = nullptr;
  wchar_t buffer[1024];
  // The directory of the test program has to be set first, so that the bare module name below can
  // be found there.
  EXPECT_EQ(NewCallsDuring([&] { SetDllDirectoryW(directory.c_str()); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { module = LoadLibraryA("PlatformTestModulePlain.dll"); }), 0u);
  // The remaining calls need a real module, so the test stops here if loading failed.
  ASSERT_NE(module, nullptr);
  // Loading the same module again takes a second reference, which is why FreeLibrary runs twice
  // below.
  EXPECT_EQ(NewCallsDuring([&] { LoadLibraryW(L"PlatformTestModulePlain.dll"); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { GetProcAddress(module, "KvTestModuleAnswer"); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { GetModuleFileNameW(module, buffer, 1024); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { GetModuleFileNameW(nullptr, buffer, 1024); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { FreeLibrary(module); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { FreeLibrary(module); }), 0u);
  // Null takes the extra search directory away again, so later tests in this process do not
  // inherit it.
  EXPECT_EQ(NewCallsDuring([&] { SetDllDirectoryW(nullptr); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { GetSystemDirectoryW(buffer, 1024); }), 0u);
  EXPECT_EQ(NewCallsDuring([&] { GetEnvironmentVariableW(L"PATH", buffer, 1024); }), 0u);
}

}  // namespace
