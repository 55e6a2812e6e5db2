// A profile write is durable before it is visible: the temporary is flushed before the rename,
// and the directory after it. fsync is interposed here (this program's definition wins over the
// C library's for the platform library too) to record what was flushed, by path, in order.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Win32.h"
#include "platform/posix/ProfileWriteProbe.h"
#include "tests/unit/platform/ProfileTestSupport.h"

namespace {

bool g_recording = false;
std::vector<std::string> g_flushed;  // paths, and "renamed" where the rename happened

std::string PathOf(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = readlink(link, target, sizeof target - 1);
  return size > 0 ? std::string(target, size_t(size)) : "?";
}

void MarkRename(kv::platform::ProfileWriteStep step) {
  if (step == kv::platform::ProfileWriteStep::kReplaced) g_flushed.push_back("renamed");
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  if (g_recording) g_flushed.push_back(PathOf(fd));
  return real(fd);
}

namespace {

TEST(ProfileDurabilityTest, TemporaryIsFlushedBeforeTheRenameAndTheDirectoryAfter) {
  kv::test::TempDirectory dir;
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  const std::string path = std::string(real) + "/KvConfig.ini";
  kv::test::WriteBytes(path, "[Install]\r\nService=1\r\n");

  g_flushed.clear();
  g_recording = true;
  kv::platform::SetProfileWriteProbe(MarkRename);
  const BOOL ok =
      WritePrivateProfileStringW(L"Install", L"Service", L"2", kv::test::Wide(path).c_str());
  kv::platform::SetProfileWriteProbe(nullptr);
  g_recording = false;

  ASSERT_TRUE(ok);
  std::string seen;
  for (const std::string& entry : g_flushed) seen += entry + "\n";
  SCOPED_TRACE(seen);
  ASSERT_EQ(g_flushed.size(), 3u);
  EXPECT_EQ(g_flushed[0].rfind(std::string(real) + "/.KvConfig.ini.", 0), 0u);
  EXPECT_EQ(g_flushed[1], "renamed");
  EXPECT_EQ(g_flushed[2], real);
  EXPECT_EQ(kv::test::ReadBytes(path), "[Install]\r\nService=2\r\n");
}

}  // namespace
