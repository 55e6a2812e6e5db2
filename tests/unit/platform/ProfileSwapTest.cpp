// A name swapped after the profile was read, before it is replaced: the writer looks at the name
// again and refuses a link, a directory or a FIFO in its place, as the reader does, instead of
// renaming a new file over it. The swap is made when the reader reaches the end of the file,
// inside read, which this program interposes (its definition wins over the C library's for the
// platform library too).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/Win32.h"
#include "tests/unit/platform/ProfileTestSupport.h"

namespace {

std::string g_swapped;  // the name to swap once its file has been read to the end
void (*g_swap)(const std::string& path) = nullptr;

std::string PathOf(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = readlink(link, target, sizeof target - 1);
  return size > 0 ? std::string(target, size_t(size)) : std::string();
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto real =
      reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read"));
  const ssize_t result = real(fd, buffer, count);
  if (result == 0 && g_swap != nullptr && PathOf(fd) == g_swapped) {
    auto swap = g_swap;
    g_swap = nullptr;
    swap(g_swapped);
  }
  return result;
}

namespace {

using kv::test::ReadBytes;
using kv::test::TempDirectory;
using kv::test::Wide;
using kv::test::WriteBytes;

TEST(ProfileSwapTest, NameSwappedAfterTheReadIsRefusedByTheWriter) {
  struct Case {
    const char* name;
    void (*swap)(const std::string& path);
    DWORD error;
    mode_t kind;
  } const cases[] = {
      {"link",
       [](const std::string& p) { unlink(p.c_str()), symlink((p + ".target").c_str(), p.c_str()); },
       ERROR_CANT_ACCESS_FILE, S_IFLNK},
      {"directory", [](const std::string& p) { unlink(p.c_str()), mkdir(p.c_str(), 0700); },
       ERROR_ACCESS_DENIED, S_IFDIR},
      {"fifo", [](const std::string& p) { unlink(p.c_str()), mkfifo(p.c_str(), 0600); },
       ERROR_BAD_FILE_TYPE, S_IFIFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory dir;
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    const std::string path = std::string(real) + "/KvConfig.ini";
    WriteBytes(path, "[Install]\r\nService=1\r\n");
    WriteBytes(path + ".target", "kept");
    g_swapped = path;
    g_swap = c.swap;
    SetLastError(0);
    const BOOL ok = WritePrivateProfileStringW(L"Install", L"Service", L"2", Wide(path).c_str());
    const DWORD error = GetLastError();
    const bool swapped = g_swap == nullptr;
    g_swap = nullptr;
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & S_IFMT, c.kind);
    EXPECT_EQ(ReadBytes(path + ".target"), "kept");
    EXPECT_EQ(dir.Entries().size(), 2u);  // no temporary left
  }
}

}  // namespace
