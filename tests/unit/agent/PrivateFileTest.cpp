// CreatePrivateFile, which opens the crash dump (and the log on Windows): every planted name is
// refused with its own error and left as it was; a new file is its owner's only.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "framework/PrivateFile.h"

namespace {

// Plants something under the name of a file to be created, calls CreatePrivateFile, then checks
// the handle, the last error and what is left on disk. Each test works in its own temporary
// directory, which TearDown removes. POSIX calls set up and inspect the files, while Wide turns
// their paths into wide strings byte by byte, which is enough for these ASCII names.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

struct PlantedCase {
  const char* name;
  // The function returns void because ASSERT macros need that. A failed ASSERT inside it leaves
  // only this function, and the loop goes on.
  void (*plant)(const std::string& path, const std::string& target);
  DWORD error;
};

const PlantedCase kPlantedCases[] = {
    {"symbolic link to a file",
     [](const std::string& p, const std::string& t) {
       ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0);
     },
     ERROR_CANT_ACCESS_FILE},
    {"hard link to a file",
     [](const std::string& p, const std::string& t) { ASSERT_EQ(link(t.c_str(), p.c_str()), 0); },
     ERROR_CANT_ACCESS_FILE},
    {"dangling symbolic link",
     [](const std::string& p, const std::string& t) {
       // The link points to a name that doesn't exist. Following it while creating would make that
       // file, and the test looks for it afterwards.
       ASSERT_EQ(symlink((t + ".new").c_str(), p.c_str()), 0);
     },
     ERROR_CANT_ACCESS_FILE},
    {"FIFO nobody reads",
     [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
     ERROR_PIPE_NOT_CONNECTED},
    {"symbolic link to /dev/zero",
     [](const std::string& p, const std::string&) {
       ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0);
     },
     ERROR_CANT_ACCESS_FILE},
    {"directory",
     [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
     ERROR_ACCESS_DENIED},
};

class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvprivate.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  std::string directory_;
};

TEST_F(PrivateFile, PlantedNamesAreRefused) {
  for (const PlantedCase& c : kPlantedCases) {
    // One disposition would empty an existing file and the other would open it as it is, so the
    // refusal has to hold for both.
    for (DWORD disposition : {DWORD(CREATE_ALWAYS), DWORD(OPEN_ALWAYS)}) {
      SCOPED_TRACE(std::string(c.name) +
                   (disposition == CREATE_ALWAYS ? ", CREATE_ALWAYS" : ", OPEN_ALWAYS"));
      const std::string path = directory_ + "/dump6.dmp", target = directory_ + "/target";
      // The temporary stream is closed at the end of the statement, so "keep" is on disk before
      // anything is planted.
      std::ofstream(target) << "keep";
      c.plant(path, target);
      // Cleared so that the error read below can't be left over from an earlier pass.
      SetLastError(0);
      EXPECT_EQ(CreatePrivateFile(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, disposition),
                INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
      std::ifstream in(target);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
      EXPECT_FALSE(std::filesystem::exists(target + ".new"));
      // Removes a link itself and not its target. The name must be free again, or planting the
      // next case would fail.
      std::filesystem::remove_all(path);
    }
  }
}

// The descriptors this process has open.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A FIFO that has a reader opens at once, and is then refused as no regular file; what was
// opened is closed again.
TEST_F(PrivateFile, FifoWithAReaderIsNoRegularFile) {
  const std::string path = directory_ + "/dump6.dmp";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  HANDLE reader =
      CreateFileW(Wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const std::size_t before = OpenDescriptors();
  SetLastError(0);
  EXPECT_EQ(CreatePrivateFile(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_FILE_TYPE));
  EXPECT_EQ(OpenDescriptors(), before);
  CloseHandle(reader);
}

TEST_F(PrivateFile, NewFileIsOwnerOnlyAndAnOldOneIsReplaced) {
  const std::string path = directory_ + "/dump6.dmp";
  const mode_t mask = umask(0);
  HANDLE file =
      CreatePrivateFile(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS);
  umask(mask);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "a new file";
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "MDMP and more", 13, &written, nullptr));
  CloseHandle(file);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  file = CreatePrivateFile(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "as CreateFileW says";
  CloseHandle(file);
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0);
}

}  // namespace
