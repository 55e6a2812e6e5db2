// The log's file system fills up in the middle of traffic: every line is in the file whole or not
// at all, the file ends at a line end, and once there is room again the lines go on.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "components/CodeLog/LogSink.h"
#include "tests/SkipOrFail.h"
#include "tests/unit/components/ComponentTestSupport.h"

namespace {

// A small tmpfs, so that it can be filled; mounting one needs root.
class SmallFileSystem {
 public:
  SmallFileSystem() : path_(kv::test::MakeTempDir() / "small") {
    std::filesystem::create_directory(path_);
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(path_.parent_path(), ignored);
  }
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

// Each case on a small file system of its own.
class CodeLogFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      KV_SKIP_UNLESS_CI("a full file system needs a tmpfs, which only root mounts");
    small_ = std::make_unique<SmallFileSystem>();
    if (!small_->mounted()) GTEST_SKIP() << "no tmpfs could be mounted here (not permitted)";
  }
  std::unique_ptr<SmallFileSystem> small_;
};

std::string Contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CodeLogFullDisk, LinesAreWholeOrAbsentAndTheLogGoesOn) {
  // A filler takes most of the room, so the log fills the rest within a few hundred lines.
  const std::filesystem::path filler = small_->path() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    out << std::string(40 << 10, 'f');
  }
  const std::filesystem::path log = small_->path() / "KvAgent.log";
  kv::codelog::LogSink sink({log.wstring(), 1 << 20});
  // Lines of changing lengths, so that one of them meets the end of the room part-way.
  int lines = 0;
  for (; lines < 2000; ++lines) {
    const std::string line = "line " + std::to_string(lines) + " " +
                             std::string(37 + lines % 101, 'a' + lines % 26) + "\n";
    sink.Append(line.data(), line.size());
  }
  const std::string full = Contents(log);
  ASSERT_FALSE(full.empty());
  ASSERT_LT(full.size(), 64u << 10) << "the file system never filled up";
  EXPECT_EQ(full.back(), '\n') << "the file ends mid-line";
  std::filesystem::remove(filler);
  const std::string next = "after the room came back\n";
  sink.Append(next.data(), next.size());
  const std::string after = Contents(log);
  EXPECT_EQ(after, full + next);
  // Every line in the file is one that was written, whole.
  for (size_t at = 0; at < full.size();) {
    const size_t end = full.find('\n', at);
    const std::string line = full.substr(at, end - at);
    const size_t blank = line.find(' ', 5);
    ASSERT_NE(blank, std::string::npos) << line;
    const int number = std::stoi(line.substr(5, blank - 5));
    EXPECT_EQ(line, "line " + std::to_string(number) + " " +
                        std::string(37 + number % 101, 'a' + number % 26));
    at = end + 1;
  }
}

// The very first line of a new log meets the end of the room: the file is left empty, not holding
// the part of the line that fitted.
TEST_F(CodeLogFullDisk, FirstLineThatDoesNotFitLeavesAnEmptyLog) {
  const std::filesystem::path filler = small_->path() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  // One page of room: part of a longer line fits, the rest does not.
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) / 4096 * 4096 - 4096);
  const std::filesystem::path log = small_->path() / "KvAgent.log";
  kv::codelog::LogSink sink({log.wstring(), 1 << 20});
  const std::string line = std::string(6000, 'x') + "\n";
  sink.Append(line.data(), line.size());
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
}

}  // namespace
