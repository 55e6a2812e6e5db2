// OpenRecordFile, the one way every record file is opened on POSIX hosts: a name planted in a
// record's place is refused with its code and what it leads to is left exactly as it was; a new
// record is its owner's only.
#include "platform/posix/RecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/SkipOrFail.h"
#include "tests/unit/platform/PlatformTestSupport.h"

namespace {

using kv::platform::OpenRecordFile;

// Plants names of several kinds at a record's path, has OpenRecordFile try them, and compares the
// name and its target before and after. Plant writes a victim file and puts the chosen kind at
// record_; the first test then opens that path with appending and with truncating flags, expects
// -1 and the row's code, and clears the path for the next row. The second test takes the accepted
// path: create, reopen, truncate, a file exactly at the cap, and a missing name. The tests share
// the fixture's scratch directory and the descriptor of a FIFO's reader, which has to be closed
// between rows.
enum class Planted { Link, LinkToNull, HardLink, Fifo, FifoWithReader, Directory, Foreign, Large };

struct PlantedCase {
  const char* name;
  Planted planted;
  DWORD error;
};

constexpr PlantedCase kPlantedCases[] = {
    {"symbolic link to a file", Planted::Link, ERROR_CANT_ACCESS_FILE},
    {"symbolic link to /dev/null", Planted::LinkToNull, ERROR_CANT_ACCESS_FILE},
    {"hard link to a file", Planted::HardLink, ERROR_CANT_ACCESS_FILE},
    {"FIFO nobody reads", Planted::Fifo, ERROR_BAD_FILE_TYPE},
    // Opens at once: only the look at what was opened refuses it.
    {"FIFO with a reader", Planted::FifoWithReader, ERROR_BAD_FILE_TYPE},
    {"directory", Planted::Directory, ERROR_ACCESS_DENIED},
    {"another user's file", Planted::Foreign, ERROR_ACCESS_DENIED},
    {"file past the cap", Planted::Large, ERROR_FILE_TOO_LARGE},
};

constexpr char kVictimText[] = "the victim's own text\n";
// The victim's text is 22 bytes, well under this cap, so size is not what refuses the link and
// foreign-owner rows.
constexpr std::uint64_t kCap = 64;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, the same
// as an empty file.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecordFile : public ::testing::Test {
 protected:
  // Plants the name at record_; false when it cannot be planted.
  bool Plant(Planted planted) {
    // Written afresh for each row, so damage done in one row cannot carry over into the next
    // comparison.
    std::ofstream(victim_, std::ios::binary) << kVictimText;
    switch (planted) {
      case Planted::Link:
        return symlink(victim_.c_str(), record_.c_str()) == 0;
      case Planted::LinkToNull:
        return symlink("/dev/null", record_.c_str()) == 0;
      case Planted::HardLink:
        return link(victim_.c_str(), record_.c_str()) == 0;
      case Planted::Fifo:
        return mkfifo(record_.c_str(), 0600) == 0;
      case Planted::FifoWithReader:
        if (mkfifo(record_.c_str(), 0600) != 0) return false;
        // O_NONBLOCK lets the read end open with no writer present; a blocking open would hang the
        // test here. While this descriptor stays open, a write-only open of the FIFO succeeds at
        // once.
        reader_ = open(record_.c_str(), O_RDONLY | O_NONBLOCK);
        return reader_ >= 0;
      case Planted::Directory:
        return mkdir(record_.c_str(), 0700) == 0;
      case Planted::Foreign:
        std::ofstream(record_, std::ios::binary) << kVictimText;
        return chown(record_.c_str(), 65534, 65534) == 0;
      case Planted::Large:
        // 65 bytes, one past the cap of 64: the smallest file that must be refused.
        std::ofstream(record_, std::ios::binary) << std::string(kCap + 1, 'x');
        return true;
    }
    return false;
  }
  // An ASSERT that leaves the test in the middle of a row skips the close in the loop, so the
  // reader is closed here.
  void TearDown() override {
    if (reader_ >= 0) close(reader_);
  }
  kv::test::ScratchDirectory dir_;
  // Both paths are built from dir_, so dir_ must stay declared before them: members are
  // initialised in declaration order.
  const std::string record_ = dir_.File("record"), victim_ = dir_.File("victim");
  int reader_ = -1;
};

TEST_F(RecordFile, PlantedNamesAreRefusedAndLeftAsTheyWere) {
  for (const PlantedCase& c : kPlantedCases) {
    SCOPED_TRACE(c.name);
    if (c.planted == Planted::Foreign && geteuid() != 0) {
      KV_SKIP_UNLESS_CI("a file of another user can be planted by root only");
    }
    ASSERT_TRUE(Plant(c.planted));
    struct stat before {};
    // lstat describes the name itself. With stat, a planted link would show its target's inode,
    // and replacing the link would go unnoticed.
    ASSERT_EQ(lstat(record_.c_str(), &before), 0);
    // Opening a FIFO for reading can block and a directory has no bytes to read, so these kinds
    // are compared by lstat alone.
    const std::string contentBefore = c.planted == Planted::Directory ||
                                              c.planted == Planted::Fifo ||
                                              c.planted == Planted::FifoWithReader
                                          ? ""
                                          : Contents(record_);
    // The second set carries O_TRUNC, so a file emptied before it was checked would show up in the
    // size and content comparisons below.
    for (int flags : {O_WRONLY | O_APPEND | O_CREAT, O_RDWR | O_CREAT | O_TRUNC}) {
      DWORD error = 0;
      const int fd = OpenRecordFile(record_.c_str(), flags, kCap, &error);
      if (fd >= 0) close(fd);
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(error, c.error);
    }
    struct stat after {};
    ASSERT_EQ(lstat(record_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size) << "a refused file is not truncated";
    EXPECT_EQ(Contents(victim_), kVictimText) << "what the name leads to is untouched";
    if (!contentBefore.empty()) EXPECT_EQ(Contents(record_), contentBefore);
    if (reader_ >= 0) close(reader_);
    // Reset so that TearDown does not close the same descriptor number a second time.
    reader_ = -1;
    // Removes a link and not what it leads to, and leaves the path free for the next row's Plant.
    std::filesystem::remove_all(record_);
  }
}

// Owner-only whatever the umask; an existing record of the owner keeps its mode and is truncated
// only when asked.
TEST_F(RecordFile, NewRecordIsOwnerOnlyAndAnOwnRecordOpens) {
  // With an empty umask no bits are masked off, so the 0600 seen below must come from
  // OpenRecordFile itself. The old mask goes back before the first assertion can leave the test.
  const mode_t old = umask(0);
  DWORD error = 0;
  int fd = OpenRecordFile(record_.c_str(), O_WRONLY | O_APPEND | O_CREAT, kCap, &error);
  umask(old);
  ASSERT_GE(fd, 0) << error;
  ASSERT_EQ(write(fd, "one\n", 4), 4);
  close(fd);
  struct stat status {};
  ASSERT_EQ(stat(record_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // The file now exists, so O_CREAT has nothing to create and O_APPEND puts the second line after
  // the first.
  fd = OpenRecordFile(record_.c_str(), O_WRONLY | O_APPEND | O_CREAT, kCap, &error);
  ASSERT_GE(fd, 0) << error;
  ASSERT_EQ(write(fd, "two\n", 4), 4);
  close(fd);
  EXPECT_EQ(Contents(record_), "one\ntwo\n");
  fd = OpenRecordFile(record_.c_str(), O_RDWR | O_TRUNC, kCap, &error);
  ASSERT_GE(fd, 0) << error;
  close(fd);
  EXPECT_EQ(Contents(record_), "");
  // A record as long as its cap still opens; only one past it is refused.
  std::ofstream(record_, std::ios::binary) << std::string(kCap, 'x');
  fd = OpenRecordFile(record_.c_str(), O_WRONLY | O_APPEND, kCap, &error);
  EXPECT_GE(fd, 0) << error;
  if (fd >= 0) close(fd);
  EXPECT_EQ(OpenRecordFile(dir_.File("missing").c_str(), O_RDONLY, 0, &error), -1);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
