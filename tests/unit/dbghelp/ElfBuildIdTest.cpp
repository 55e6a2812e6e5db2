// The writer's reading of an image's identity notes, from the loaded image and, when its memory
// cannot be read, from its file: the build id and the version note of the platform library.
#include "platform/dbghelp/ElfBuildId.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/Win32.h"

namespace {

using kv::dbghelp::kMaxBuildIdBytes;
using kv::dbghelp::ReadBuildId;
using kv::dbghelp::ReadVersionNote;

struct Image {
  uintptr_t base;
  std::string path;
};

Image PlatformLibrary() {
  Dl_info info = {};
  dladdr(reinterpret_cast<void*>(&SetUnhandledExceptionFilter), &info);
  return {reinterpret_cast<uintptr_t>(info.dli_fbase), info.dli_fname ? info.dli_fname : ""};
}

// An address no image is mapped at: the first page.
constexpr uintptr_t kUnmapped = 0x10;

TEST(ElfNotes, TheVersionNoteReadsTheSameFromMemoryAndFromTheFile) {
  const Image platform = PlatformLibrary();
  ASSERT_FALSE(platform.path.empty());
  struct Case {
    const char* name;
    uintptr_t base;
    const char* path;
    bool found;
  } cases[] = {
      {"memory", platform.base, platform.path.c_str(), true},
      {"memory without a path", platform.base, nullptr, true},
      {"the file, when the memory cannot be read", kUnmapped, platform.path.c_str(), true},
      {"neither", kUnmapped, nullptr, false},
      {"a file that is no image", kUnmapped, "/proc/self/status", false},
      {"a missing file", kUnmapped, "/nonexistent/libKvPlatform.so", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t version[4] = {9, 9, 9, 9};
    ASSERT_EQ(ReadVersionNote(c.base, c.path, version), c.found);
    if (c.found) {
      const uint32_t expected[4] = {KV_VERSION_MAJOR, KV_VERSION_MINOR, KV_VERSION_PATCH, 0};
      EXPECT_EQ(std::memcmp(version, expected, sizeof version), 0)
          << version[0] << "." << version[1] << "." << version[2] << "." << version[3];
    }
    uint8_t fromMemory[kMaxBuildIdBytes] = {}, id[kMaxBuildIdBytes] = {};
    const size_t length = ReadBuildId(platform.base, nullptr, fromMemory);
    ASSERT_GT(length, 0u);
    ASSERT_EQ(ReadBuildId(c.base, c.path, id), c.found ? length : 0u);
    if (c.found) {
      EXPECT_EQ(std::memcmp(id, fromMemory, length), 0);
    }
  }
}

// Reading from the file closes it: the next descriptor opened is the one it used.
TEST(ElfNotes, ReadingTheFileLeavesNoDescriptorOpen) {
  const Image platform = PlatformLibrary();
  const int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  close(before);
  uint32_t version[4];
  ASSERT_TRUE(ReadVersionNote(kUnmapped, platform.path.c_str(), version));
  const int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(after);
  EXPECT_EQ(after, before);
}

// A process without standard input (a service's may be closed) gets descriptor 0 for the file.
TEST(ElfNotes, ReadsTheFileThroughDescriptorZero) {
  const Image platform = PlatformLibrary();
  const int input = dup(0);
  ASSERT_GE(input, 0);
  close(0);
  uint32_t version[4] = {};
  const bool read = ReadVersionNote(kUnmapped, platform.path.c_str(), version);
  dup2(input, 0);
  close(input);
  EXPECT_TRUE(read);
  EXPECT_EQ(version[0], KV_VERSION_MAJOR);
}

// The test program carries no version note (only the shipped binaries do).
TEST(ElfNotes, AnImageWithoutAVersionNoteHasNone) {
  Dl_info info = {};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&PlatformLibrary), &info), 0);
  uint32_t version[4];
  EXPECT_FALSE(
      ReadVersionNote(reinterpret_cast<uintptr_t>(info.dli_fbase), "/proc/self/exe", version));
}

}  // namespace
