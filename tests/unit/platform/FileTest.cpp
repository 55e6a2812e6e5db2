// CreateFileW's dispositions with the Windows results and last errors, file I/O and what a handle
// reports of its file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/Win32.h"
#include "tests/unit/platform/PlatformTestSupport.h"

namespace {

using kv::test::ScratchDirectory;
using kv::test::Wide;

// Runs the Win32 file calls on real files in scratch directories and checks their results from
// outside, through stat, statx and streams. Open and DataFileHolding prepare the handles and
// files, SizeOf reads a size back without a handle, and FileTicks brings POSIX times into Windows
// units. The disposition and refusal tests walk tables; the others follow a handle from opening
// through use to closing, and several then call once more with the closed handle to see it
// refused. Before a call whose error matters, a known last error is planted, and it must be read
// before another call can change it.
constexpr DWORD kNoError = 0xDEAD;
// Four bytes long: the 4 in kDispositions is this length and has to change with it.
constexpr char kOldContent[] = "old!";

// -1 stands for a path that stat cannot find, which is how kDispositions writes "no file"; an
// empty file gives 0.
off_t SizeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// Sharing for reading and writing is allowed so that a test can hold two handles to one file. The
// caller closes the handle.
HANDLE Open(const std::string& path, DWORD access, DWORD disposition) {
  return CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The path of a file data.bin in directory that holds text.
std::string DataFileHolding(const ScratchDirectory& directory, const char* text) {
  const std::string path = directory.File("data.bin");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is handed out.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// error is checked after successful opens too, since success can carry news: CREATE_ALWAYS on an
// existing file opens it, reports ERROR_ALREADY_EXISTS and leaves 0 of the 4 bytes, while
// OPEN_ALWAYS reports the same and keeps all 4.
struct DispositionCase {
  const char* what;
  DWORD disposition;
  bool exists;
  bool opens;
  DWORD error;
  off_t sizeAfter;  // -1: no file
};

constexpr DispositionCase kDispositions[] = {
    {"CREATE_NEW, missing", CREATE_NEW, false, true, ERROR_SUCCESS, 0},
    {"CREATE_NEW, existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, 4},
    {"CREATE_ALWAYS, missing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, 0},
    {"CREATE_ALWAYS, existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
    {"OPEN_EXISTING, missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, -1},
    {"OPEN_EXISTING, existing", OPEN_EXISTING, true, true, ERROR_SUCCESS, 4},
    {"OPEN_ALWAYS, missing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, 0},
    {"OPEN_ALWAYS, existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 4},
    {"TRUNCATE_EXISTING, missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, -1},
    {"TRUNCATE_EXISTING, existing", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, 0},
};

TEST(CreateFile, DispositionsHaveTheWindowsResults) {
  for (const DispositionCase& row : kDispositions) {
    SCOPED_TRACE(row.what);
    // A new directory for each row, so a file left by one row cannot turn up in a row that wants
    // it missing.
    ScratchDirectory directory;
    std::string path = directory.File("file.txt");
    if (row.exists) std::ofstream(path) << kOldContent;

    // A value that no row expects: where ERROR_SUCCESS is listed, the call must have set it and
    // not just left the error alone.
    SetLastError(kNoError);
    HANDLE file = Open(path, GENERIC_READ | GENERIC_WRITE, row.disposition);
    // Read before CloseHandle and stat run, as they might disturb it.
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, row.opens);
    if (file != INVALID_HANDLE_VALUE) {
      // A failed open is INVALID_HANDLE_VALUE, not null, and a successful one must not look like
      // null either.
      EXPECT_NE(file, nullptr);
      EXPECT_TRUE(CloseHandle(file));
    }
    EXPECT_EQ(SizeOf(path), row.sizeAfter);
  }
}

TEST(CreateFile, RefusesWhatWindowsRefuses) {
  ScratchDirectory directory;
  struct Case {
    const char* what;
    std::string path;
    DWORD access;
    DWORD disposition;
    DWORD error;
  };
  // A missing parent directory is ERROR_PATH_NOT_FOUND, unlike a missing file, which is
  // ERROR_FILE_NOT_FOUND. Dispositions run from 1 to 5, so 0 and 6 lie just outside. File "a" does
  // not exist, yet its rows expect ERROR_INVALID_PARAMETER: bad arguments are reported ahead of
  // the missing file.
  const Case kCases[] = {
      {"missing directory", directory.File("missing/file.txt"), GENERIC_WRITE, CREATE_ALWAYS,
       ERROR_PATH_NOT_FOUND},
      {"directory opened as a file", directory.path(), GENERIC_READ, OPEN_EXISTING,
       ERROR_ACCESS_DENIED},
      {"directory opened for writing", directory.path(), GENERIC_WRITE, OPEN_EXISTING,
       ERROR_ACCESS_DENIED},
      {"empty name", "", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"disposition 0", directory.File("a"), GENERIC_WRITE, 0, ERROR_INVALID_PARAMETER},
      {"disposition 6", directory.File("a"), GENERIC_WRITE, 6, ERROR_INVALID_PARAMETER},
      {"truncating without write access", directory.File("a"), GENERIC_READ, TRUNCATE_EXISTING,
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.what);
    SetLastError(kNoError);
    EXPECT_EQ(Open(row.path, row.access, row.disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), row.error);
  }
  SetLastError(kNoError);
  // Called directly because Open takes a string and cannot pass a null name.
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(CreateFile, NewFilesAreReadableByAllWritableByTheOwner) {
  ScratchDirectory directory;
  // The umask can be read only by setting it, so a value is put in and the old one restored at
  // once, before the file is made.
  mode_t mask = umask(022);
  umask(mask);
  HANDLE file = Open(directory.File("new.txt"), GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
  struct stat status;
  ASSERT_EQ(stat(directory.File("new.txt").c_str(), &status), 0);
  // The expectation follows the umask of whoever runs the test: 022 leaves 0644, 077 leaves 0600.
  EXPECT_EQ(status.st_mode & 0777, 0644u & ~mask);
}

TEST(FileIo, WrittenBytesReadBackAndEndOfFileReadsNothing) {
  ScratchDirectory directory;
  const std::string path = directory.File("data.bin");
  // The NUL in the middle and the one at the end both count, 12 bytes in all; code that took the
  // data for a C string would stop after 5.
  const char kText[] = "hello\0world";
  HANDLE writer = Open(path, GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(writer, kText, sizeof kText, &written, nullptr));
  EXPECT_EQ(written, sizeof kText);
  EXPECT_TRUE(FlushFileBuffers(writer));
  EXPECT_TRUE(CloseHandle(writer));

  HANDLE reader = Open(path, GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  char buffer[64] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(reader, buffer, sizeof buffer, &read, nullptr));
  ASSERT_EQ(read, sizeof kText);
  EXPECT_EQ(std::memcmp(buffer, kText, sizeof kText), 0);
  // End of file is a successful read of 0 bytes. The 99 makes sure that the 0 comes from the call.
  read = 99;
  EXPECT_TRUE(ReadFile(reader, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(read, 0u);
  EXPECT_TRUE(CloseHandle(reader));
}

TEST(FileIo, AccessTheHandleLacksIsDenied) {
  ScratchDirectory directory;
  const std::string path = directory.File("data.bin");
  // This open also creates the file, though it asks for reading alone; the next one depends on
  // that and opens it a second time.
  HANDLE readOnly = Open(path, GENERIC_READ, CREATE_NEW);
  HANDLE writeOnly = Open(path, GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  ASSERT_NE(writeOnly, INVALID_HANDLE_VALUE);
  char byte = 'x';
  // A denied call must still set the count to 0, so it starts at something else.
  DWORD count = 99;
  SetLastError(0);
  EXPECT_FALSE(WriteFile(readOnly, &byte, 1, &count, nullptr));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  count = 99;
  SetLastError(0);
  EXPECT_FALSE(ReadFile(writeOnly, &byte, 1, &count, nullptr));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(CloseHandle(readOnly));
  EXPECT_TRUE(CloseHandle(writeOnly));

  // Uses the closed handle on purpose. Opening something between the close and these calls could
  // give its value to a new handle and spoil the check.
  SetLastError(0);
  EXPECT_FALSE(WriteFile(writeOnly, &byte, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_FALSE(FlushFileBuffers(writeOnly));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The end moves to where the handle is, cutting what lies past it; a handle without write access
// changes nothing.
TEST(FileIo, SetEndOfFileCutsAtTheHandlesPosition) {
  ScratchDirectory directory;
  const std::string path = DataFileHolding(directory, "0123456789");
  HANDLE reader = Open(path, GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  SetLastError(0);
  // This handle is at position 0, so a cut that went through would have emptied the file; the 10
  // bytes must still be there.
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(SizeOf(path), 10);
  EXPECT_TRUE(CloseHandle(reader));

  HANDLE writer = Open(path, GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // OPEN_EXISTING keeps the ten digits and the write moves the position to 2, so it is the
  // SetEndOfFile call that takes the file from 10 bytes to 2.
  ASSERT_TRUE(WriteFile(writer, "ab", 2, &written, nullptr));
  EXPECT_TRUE(SetEndOfFile(writer));
  EXPECT_TRUE(CloseHandle(writer));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ab");
  SetLastError(0);
  EXPECT_FALSE(SetEndOfFile(writer));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // A pipe has no end to move: the call fails and says why.
  const std::string fifo = directory.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Both ends are opened by one thread, reader first. That needs an open that does not wait for
  // the other end: a blocking open(2) of a FIFO for reading would hang here.
  HANDLE pipeReader = Open(fifo, GENERIC_READ, OPEN_EXISTING);
  HANDLE pipeWriter = Open(fifo, GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(pipeReader, INVALID_HANDLE_VALUE);
  ASSERT_NE(pipeWriter, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_FALSE(SetEndOfFile(pipeWriter));
  // Which error it is stays open; it just has to be one.
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(CloseHandle(pipeWriter));
  EXPECT_TRUE(CloseHandle(pipeReader));
}

// A time of the file in 100 ns since 1601.
std::uint64_t FileTicks(std::int64_t seconds, std::int64_t nanoseconds) {
  // The constant is the time from 1601 to 1970, where POSIX seconds begin, in 100 ns steps.
  // Nanoseconds are rounded down: 1 s and 250 ns add 10000002 steps.
  return 116444736000000000ull + std::uint64_t(seconds) * 10000000u +
         std::uint64_t(nanoseconds) / 100u;
}

// The handle's file as stat(2) sees it: links, size, identity and last write, in Windows' units.
TEST(FileInformation, ReportsLinksSizeIdentityAndTimes) {
  ScratchDirectory directory;
  const std::string path = DataFileHolding(directory, "12345");
  // Nothing is written through this handle, so the last write time stays that of DataFileHolding
  // and can be compared with stat's exactly.
  HANDLE file = Open(path, GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info = {};
  ASSERT_TRUE(GetFileInformationByHandle(file, &info));
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  EXPECT_EQ(info.nFileSizeLow, 5u);
  EXPECT_EQ(info.nFileSizeHigh, 0u);
  EXPECT_EQ(info.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  // The 64-bit inode number is split over two 32-bit fields and put together again here.
  EXPECT_EQ((std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
            std::uint64_t(status.st_ino));
  // The field has 32 bits, so the device number is cut to its low half before comparing.
  EXPECT_EQ(info.dwVolumeSerialNumber, static_cast<DWORD>(status.st_dev));
  const std::uint64_t written = (std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                info.ftLastWriteTime.dwLowDateTime;
  EXPECT_EQ(written, FileTicks(status.st_mtim.tv_sec, status.st_mtim.tv_nsec));
  // struct stat has no creation time, so statx is asked for it. A file system may not supply one:
  // stx_mask then lacks the bit, and the reported creation time must be 0.
  struct statx birth {};
  ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &birth), 0);
  const std::uint64_t created =
      (std::uint64_t(info.ftCreationTime.dwHighDateTime) << 32) | info.ftCreationTime.dwLowDateTime;
  EXPECT_EQ(created, (birth.stx_mask & STATX_BTIME) != 0
                         ? FileTicks(birth.stx_btime.tv_sec, birth.stx_btime.tv_nsec)
                         : 0u);
  SetLastError(0);
  EXPECT_FALSE(GetFileInformationByHandle(file, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // A second hard link made while the handle is open must show in the next query, so the count
  // cannot be one remembered from the opening.
  ASSERT_EQ(link(path.c_str(), directory.File("second.bin").c_str()), 0);
  ASSERT_TRUE(GetFileInformationByHandle(file, &info));
  EXPECT_EQ(info.nNumberOfLinks, 2u);
  EXPECT_TRUE(CloseHandle(file));
  SetLastError(0);
  EXPECT_FALSE(GetFileInformationByHandle(file, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
