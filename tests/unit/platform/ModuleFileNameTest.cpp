// The executable's path and the system directory, with the Windows buffer conventions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/Win32.h"
#include "tests/unit/platform/PlatformTestSupport.h"

namespace {

// Compares two calls that fill a path buffer but treat a short one differently. GetModuleFileNameW
// cuts the path, terminates it and reports ERROR_INSUFFICIENT_BUFFER, while GetSystemDirectoryW
// writes nothing and returns the size needed. Buffers are filled with kUntouched and made larger
// than the size passed, so a write past the expected end can be seen.
constexpr wchar_t kUntouched = L'#';
constexpr DWORD kNoError = 0xDEAD;

struct SizeCase {
  const char* what;
  DWORD size;
  DWORD result;
  DWORD copied;  // characters before the terminator; none written when the size is 0
  DWORD error;
};

TEST(ModuleFileName, OfTheExecutableTruncatesAsWindowsDoes) {
  const std::wstring path = kv::test::Wide(kv::test::ExecutablePath());
  const DWORD length = static_cast<DWORD>(path.size());
  // The table subtracts up to 2 from this unsigned length, which must not wrap or reach 0.
  ASSERT_GT(length, 2u);
  // For a path of 10 characters, size 10 copies 9 and the terminator, and size 11 copies all 10.
  // Both return 10, so the last error alone reveals the cut.
  const SizeCase kCases[] = {
      {"no room", 0, 0, 0, ERROR_INSUFFICIENT_BUFFER},
      {"room for the terminator only", 1, 1, 0, ERROR_INSUFFICIENT_BUFFER},
      {"one short of the path", length - 1, length - 1, length - 2, ERROR_INSUFFICIENT_BUFFER},
      {"the path but no terminator", length, length, length - 1, ERROR_INSUFFICIENT_BUFFER},
      {"exactly enough", length + 1, length, length, kNoError},
      {"plenty", length + 100, length, length, kNoError},
  };
  for (const SizeCase& row : kCases) {
    SCOPED_TRACE(row.what);
    std::vector<wchar_t> buffer(length + 200, kUntouched);
    SetLastError(kNoError);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), row.size), row.result);
    EXPECT_EQ(GetLastError(), row.error);
    if (row.size == 0) {
      EXPECT_EQ(buffer[0], kUntouched);
      continue;
    }
    EXPECT_EQ(std::wstring(buffer.data(), row.copied), path.substr(0, row.copied));
    EXPECT_EQ(buffer[row.copied], L'\0');
    // The spare room lies beyond the size passed in most rows; in the last one it shows that the
    // rest is not padded.
    EXPECT_EQ(buffer[row.copied + 1], kUntouched);
  }
}

TEST(SystemDirectory, IsWhereThePlatformLibraryLies) {
  wchar_t buffer[4096];
  UINT length = GetSystemDirectoryW(buffer, 4096);
  ASSERT_GT(length, 0u);
  std::wstring directory(buffer, length);
  EXPECT_EQ(buffer[length], L'\0');
  EXPECT_EQ(directory.front(), L'/');
  // No trailing slash, so a file name can be joined on with one.
  EXPECT_NE(directory.back(), L'/');
  struct stat status;
  std::string library = std::string(directory.begin(), directory.end()) + "/libKvPlatform.so";
  EXPECT_EQ(stat(library.c_str(), &status), 0) << library;
}

TEST(SystemDirectory, TooSmallABufferAsksForTheSizeWithTheTerminator) {
  wchar_t full[4096];
  const UINT length = GetSystemDirectoryW(full, 4096);
  ASSERT_GT(length, 1u);
  const SizeCase kCases[] = {
      {"no buffer", 0, length + 1, 0, kNoError},
      {"one short", length, length + 1, 0, kNoError},
      {"exactly enough", length + 1, length, length, kNoError},
  };
  for (const SizeCase& row : kCases) {
    SCOPED_TRACE(row.what);
    std::vector<wchar_t> buffer(length + 10, kUntouched);
    SetLastError(kNoError);
    EXPECT_EQ(GetSystemDirectoryW(row.size ? buffer.data() : nullptr, row.size), row.result);
    EXPECT_EQ(GetLastError(), row.error);
    // A result above the size means the buffer was too small: size 10 for a 10-character path
    // returns 11, while size 11 returns 10.
    if (row.result > row.size) {
      EXPECT_EQ(buffer[0], kUntouched);
    } else {
      EXPECT_EQ(std::wstring(buffer.data()), std::wstring(full));
    }
  }
}

}  // namespace
