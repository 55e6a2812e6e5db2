// Case-insensitive compares and the bounded copy and concatenation of the Windows C runtime.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <locale.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "platform/Win32.h"

namespace {

// Checks the case-insensitive wide compares and the bounded copy and concatenation functions by
// table. Compare results are reduced to -1, 0 or 1, so no row depends on the size of a difference,
// and each pair is also compared the other way round, where the sign must flip. The bounded rows
// are written once as 8-bit text and run for char and for wchar_t; the Call overloads pick the
// function from the character type and the Op. Null compare arguments and missing destinations
// have tests of their own.
int Sign(int value) { return (value > 0) - (value < 0); }

struct CompareCase {
  const wchar_t* a;
  const wchar_t* b;
  size_t count;  // _wcsicmp when SIZE_MAX
  int sign;
};

// A string that ends first sorts first, so "-i" comes before "-i ". For "abcX" and "ABCy" a count
// of 3 stops before the difference, while 4 reaches x against y and gives -1. A count of 0
// compares nothing, so even x and y are equal.
const CompareCase kCompareCases[] = {
    {L"-START", L"-start", SIZE_MAX, 0},
    {L"-Stop", L"-STOP", SIZE_MAX, 0},
    {L"-i", L"-i ", SIZE_MAX, -1},
    {L"-u", L"-i", SIZE_MAX, 1},
    {L"", L"", SIZE_MAX, 0},
    // Both sides fold to lower case, so '_' (0x5F) sorts before 'a' and before 'A'.
    {L"_", L"A", SIZE_MAX, -1},
    {L"[", L"a", SIZE_MAX, -1},
    // Only A-Z fold, as in the Windows runtime's "C" locale.
    {L"\u00c9COLE", L"\u00e9cole", SIZE_MAX, -1},
    {L"\u0394", L"\u03b4", SIZE_MAX, -1},
    {L"-\u0130", L"-i", SIZE_MAX, 1},
    {L"KvAgent.exe", L"kvagent.EXE", SIZE_MAX, 0},
    {L"abcX", L"ABCy", 3, 0},
    {L"abcX", L"ABCy", 4, -1},
    {L"ab", L"ABCD", 10, -1},
    {L"x", L"y", 0, 0},
};

TEST(WideStringRuntimeTest, ComparesWithoutRegardToCaseInAnyLocale) {
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    ASSERT_NE(setlocale(LC_ALL, locale), nullptr);
    for (const CompareCase& row : kCompareCases) {
      // The rows have no names, so the trace gives the index. The subtraction works only while row
      // is a reference into the array, not a copy.
      SCOPED_TRACE(testing::Message() << "row " << (&row - kCompareCases));
      const int result =
          row.count == SIZE_MAX ? _wcsicmp(row.a, row.b) : _wcsnicmp(row.a, row.b, row.count);
      EXPECT_EQ(Sign(result), row.sign);
      const int reverse =
          row.count == SIZE_MAX ? _wcsicmp(row.b, row.a) : _wcsnicmp(row.b, row.a, row.count);
      EXPECT_EQ(Sign(reverse), -row.sign);
    }
  }
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  setlocale(LC_ALL, "C");
}

// INT_MAX together with EINVAL marks a refusal rather than an order. With a count of 0 nothing
// would be read, so two null pointers compare as equal.
TEST(WideStringRuntimeTest, CompareRefusesNullStrings) {
  errno = 0;
  EXPECT_EQ(_wcsicmp(nullptr, L"a"), INT_MAX);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(_wcsnicmp(L"a", nullptr, 1), INT_MAX);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(_wcsnicmp(nullptr, nullptr, 0), 0);
}

enum class Op { Copy, Concat };

struct BoundedCase {
  const char* name;
  Op op;
  size_t destCount;
  const char* initial;  // what dest holds before the call; nullptr: destCount 'q's, unterminated
  const char* src;
  size_t count;
  errno_t result;
  const char* expected;
};

// destCount includes the terminator, so "abcd" does not fit in 4. _TRUNCATE then keeps "abc" and
// returns STRUNCATE, while an explicit count of 4 returns ERANGE and empties the destination. A
// concatenation has only the rest: 5 places holding "ab" take two more characters. A null source
// passes when the count is 0.
const BoundedCase kBoundedCases[] = {
    {"copy fits", Op::Copy, 8, "", "abc", _TRUNCATE, 0, "abc"},
    {"copy fits exactly", Op::Copy, 4, "", "abc", _TRUNCATE, 0, "abc"},
    {"copy truncates", Op::Copy, 4, "", "abcd", _TRUNCATE, STRUNCATE, "abc"},
    {"copy does not fit", Op::Copy, 4, "zz", "abcd", 4, ERANGE, ""},
    {"copy takes count characters", Op::Copy, 4, "", "abcdef", 3, 0, "abc"},
    {"copy count beyond the source", Op::Copy, 4, "", "abc", 10, 0, "abc"},
    {"copy nothing", Op::Copy, 4, "zz", "abc", 0, 0, ""},
    {"copy from null", Op::Copy, 4, "zz", nullptr, 2, EINVAL, ""},
    {"concat fits", Op::Concat, 8, "ab", "cd", _TRUNCATE, 0, "abcd"},
    {"concat fits exactly", Op::Concat, 5, "ab", "cd", 5, 0, "abcd"},
    {"concat truncates", Op::Concat, 5, "ab", "cdef", _TRUNCATE, STRUNCATE, "abcd"},
    {"concat truncates with no room", Op::Concat, 3, "ab", "c", _TRUNCATE, STRUNCATE, "ab"},
    {"concat does not fit", Op::Concat, 5, "ab", "cdef", 4, ERANGE, ""},
    {"concat takes count characters", Op::Concat, 5, "ab", "cdef", 2, 0, "abcd"},
    {"concat nothing from null", Op::Concat, 5, "ab", nullptr, 0, 0, "ab"},
    {"concat from null", Op::Concat, 5, "ab", nullptr, 1, EINVAL, ""},
    {"concat to an unterminated buffer", Op::Concat, 3, nullptr, "c", _TRUNCATE, EINVAL, ""},
};

// Converts byte by byte, which is right for the ASCII text of the table. text must not be null,
// since strlen reads it.
template <class Char>
std::basic_string<Char> Widen(const char* text) {
  return std::basic_string<Char>(text, text + strlen(text));
}

errno_t Call(Op op, char* d, size_t n, const char* s, size_t c) {
  return op == Op::Copy ? strncpy_s(d, n, s, c) : strncat_s(d, n, s, c);
}
errno_t Call(Op op, wchar_t* d, size_t n, const wchar_t* s, size_t c) {
  return op == Op::Copy ? wcsncpy_s(d, n, s, c) : wcsncat_s(d, n, s, c);
}

template <class Char>
void CheckBoundedCases() {
  for (const BoundedCase& row : kBoundedCases) {
    SCOPED_TRACE(row.name);
    constexpr Char kCanary = Char('#');
    Char buffer[16];
    for (Char& ch : buffer) ch = kCanary;
    if (row.initial != nullptr) {
      const std::basic_string<Char> initial = Widen<Char>(row.initial);
      // The extra 1 copies the terminator, which a concatenation needs to find the end of the
      // text.
      std::copy(initial.c_str(), initial.c_str() + initial.size() + 1, buffer);
    } else {
      // Only destCount places are filled, so no terminator lies within the stated size and the
      // call has to give up there.
      for (size_t i = 0; i < row.destCount; ++i) buffer[i] = Char('q');
    }
    // The string lives in a local so that c_str() stays valid during the call. A null source is
    // passed on as null, because an empty string would give another result.
    const std::basic_string<Char> src = row.src ? Widen<Char>(row.src) : std::basic_string<Char>();
    errno = 0;
    EXPECT_EQ(Call(row.op, buffer, row.destCount, row.src ? src.c_str() : nullptr, row.count),
              row.result);
    EXPECT_EQ(std::basic_string<Char>(buffer), Widen<Char>(row.expected));
    if (row.result == EINVAL || row.result == ERANGE) {
      EXPECT_EQ(errno, row.result);
    }
    // The places past destCount belong to the array but not to the call, so they must still hold
    // the fill character.
    for (size_t i = row.destCount; i < 16; ++i) ASSERT_EQ(buffer[i], kCanary) << "index " << i;
  }
}

TEST(WideStringRuntimeTest, BoundedCopyAndConcatFollowTheRuntimeContract) {
  {
    SCOPED_TRACE("8-bit");
    CheckBoundedCases<char>();
  }
  {
    SCOPED_TRACE("wide");
    CheckBoundedCases<wchar_t>();
  }
}

TEST(WideStringRuntimeTest, BoundedCallsRefuseAMissingDestination) {
  errno = 0;
  EXPECT_EQ(wcsncpy_s(nullptr, 4, L"a", 1), EINVAL);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(wcsncat_s(nullptr, 4, L"a", 1), EINVAL);
  wchar_t one[1] = {L'x'};
  EXPECT_EQ(wcsncpy_s(one, 0, L"a", 1), EINVAL);
  // With a size of 0 the call may not write even a terminator, so the x stays.
  EXPECT_EQ(one[0], L'x');
  // Null with sizes and counts of 0 asks for nothing and is accepted.
  EXPECT_EQ(strncpy_s(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(strncat_s(nullptr, 0, nullptr, 0), 0);
}

}  // namespace
