// GetEnvironmentVariableW with the Windows return conventions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "platform/Win32.h"

namespace {

// Reads environment variables through GetEnvironmentVariableW after planting them with POSIX
// setenv. A table pairs a buffer size with the expected result, text and last error. The error is
// preset to kNoError, so finding that value afterwards shows the call left it alone.
constexpr DWORD kNoError = 0xDEAD;

struct EnvironmentCase {
  const char* what;
  const wchar_t* name;
  DWORD size;
  DWORD result;
  const wchar_t* copied;  // null: the buffer stays untouched
  DWORD error;
};

TEST(Environment, ReturnsLengthOrRequiredSizeAsWindowsDoes) {
  // UTF-8 stores this as 6 bytes, so a length counted in bytes would fail: size 6 must return 5,
  // and size 5 must return 6, the room needed with the terminator.
  ASSERT_EQ(setenv("KV_PLATFORM_TEST_VALUE", "v\xC3\xA4lue", 1), 0);  // "välue": 5 characters
  ASSERT_EQ(setenv("KV_PLATFORM_TEST_EMPTY", "", 1), 0);
  unsetenv("KV_PLATFORM_TEST_MISSING");
  const EnvironmentCase kCases[] = {
      {"fits", L"KV_PLATFORM_TEST_VALUE", 6, 5, L"v\u00E4lue", kNoError},
      {"plenty of room", L"KV_PLATFORM_TEST_VALUE", 64, 5, L"v\u00E4lue", kNoError},
      {"no room for the terminator", L"KV_PLATFORM_TEST_VALUE", 5, 6, nullptr, kNoError},
      {"size query", L"KV_PLATFORM_TEST_VALUE", 0, 6, nullptr, kNoError},
      {"empty value", L"KV_PLATFORM_TEST_EMPTY", 8, 0, L"", ERROR_SUCCESS},
      {"missing", L"KV_PLATFORM_TEST_MISSING", 8, 0, nullptr, ERROR_ENVVAR_NOT_FOUND},
      {"empty name", L"", 8, 0, nullptr, ERROR_ENVVAR_NOT_FOUND},
  };
  for (const EnvironmentCase& row : kCases) {
    SCOPED_TRACE(row.what);
    std::vector<wchar_t> buffer(64, L'#');
    SetLastError(kNoError);
    EXPECT_EQ(GetEnvironmentVariableW(row.name, row.size ? buffer.data() : nullptr, row.size),
              row.result);
    // An empty value and a missing one both return 0; the last error alone tells them apart.
    EXPECT_EQ(GetLastError(), row.error);
    if (row.copied) {
      EXPECT_EQ(std::wstring(buffer.data()), std::wstring(row.copied));
    } else {
      EXPECT_EQ(buffer[0], L'#');
    }
  }
}

}  // namespace
