// A log that cannot be written drops its lines: the caller is neither failed nor held, and the
// next line that can be written is.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/Win32.h"
#include "tests/unit/components/ComponentTestSupport.h"

namespace {

using kv::test::ComponentRef;

enum class Obstacle { DirectoryIsAFile, DirectoryMissing, DeviceFull, FifoWithoutReader };

struct DropCase {
  const char* name;
  Obstacle obstacle;
};

constexpr DropCase kDropCases[] = {
    {"KV_LOG_DIR names a file", Obstacle::DirectoryIsAFile},
    {"KV_LOG_DIR does not exist", Obstacle::DirectoryMissing},
    {"the log is a full device", Obstacle::DeviceFull},
    {"the log is a FIFO nobody reads", Obstacle::FifoWithoutReader},
};

class CodeLogDropTest : public kv::test::LogDirTest {
 protected:
  // Sets up the obstacle in a directory of its own; returns the directory that KV_LOG_DIR names.
  std::filesystem::path Prepare(Obstacle obstacle, const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    switch (obstacle) {
      case Obstacle::DirectoryIsAFile:
        std::ofstream(root / "plain") << "x";
        return root / "plain";
      case Obstacle::DirectoryMissing:
        return root / "missing" / "deeper";
      case Obstacle::DeviceFull:
        std::filesystem::create_symlink("/dev/full", FileIn(root, ".log"));
        return root;
      case Obstacle::FifoWithoutReader:
        EXPECT_EQ(mkfifo(FileIn(root, ".log").c_str(), 0600), 0);
        return root;
    }
    return root;
  }
};

TEST_F(CodeLogDropTest, UnwritableLogDropsLinesWithoutFailingTheCaller) {
  int index = 0;
  for (const DropCase& row : kDropCases) {
    SCOPED_TRACE(row.name);
    std::filesystem::path root = dir() / std::to_string(index++);
    std::filesystem::path logDir = Prepare(row.obstacle, root);
    setenv("KV_LOG_DIR", logDir.c_str(), 1);
    ComponentRef<ILog> log(kv::test::NewLogger());
    ASSERT_NE(log.get(), nullptr);
    for (int i = 0; i < 3; ++i) {
      SetLastError(1063);
      errno = EINTR;
      log->Write(1, 0x6000, L"dropped %d\n", i);
      EXPECT_EQ(GetLastError(), 1063u);
      EXPECT_EQ(errno, EINTR);
    }
    // Nothing was made in its place, and nothing rotated away.
    std::filesystem::path logFile = FileIn(logDir, ".log");
    if (row.obstacle == Obstacle::DeviceFull) {
      EXPECT_TRUE(std::filesystem::is_symlink(logFile));
    } else if (row.obstacle == Obstacle::FifoWithoutReader) {
      EXPECT_TRUE(std::filesystem::is_fifo(logFile));
    } else {
      EXPECT_FALSE(std::filesystem::exists(logFile));
    }
    EXPECT_FALSE(std::filesystem::exists(FileIn(logDir, ".log.1")));
  }
}

// Once the obstacle is gone the same logger writes again.
TEST_F(CodeLogDropTest, WritesAgainOnceTheLogCanBeWritten) {
  std::filesystem::path target = FileIn(dir(), ".log");
  std::filesystem::create_symlink("/dev/full", target);
  ComponentRef<ILog> log(kv::test::NewLogger());
  ASSERT_NE(log.get(), nullptr);
  log->Write(1, 0x6000, L"lost\n");
  std::filesystem::remove(target);
  log->Write(1, 0x6000, L"kept\n");

  std::vector<std::string> lines = kv::test::ReadLines(target);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(kv::test::ParseLogLine(lines[0]).message, "kept");
}

}  // namespace
