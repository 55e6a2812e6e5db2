// The one wide formatter: Windows conventions for conversions, sizes and flags, and the
// _snwprintf_s buffer contract.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "platform/Win32.h"

namespace {

// Runs _snwprintf_s and its va_list form against expected text, return values and errno. Arguments
// of a variadic call cannot be stored in a table, so each conversion row carries a function that
// makes the whole call, and one loop runs them with the same amount of room. The later tests turn
// from what is written to how much of it, as bounded by precision, buffer size and count. Text
// that fits returns its length without the terminator; text that is cut or refused returns -1.
constexpr size_t kRoom = 128;
using Render = int (*)(wchar_t* buffer, size_t size);

struct RenderCase {
  const char* name;
  const wchar_t* expected;
  Render render;
};

// The lambda captures nothing, which is what lets it convert to the plain function pointer Render.
// The format and arguments must therefore be usable without a capture, as literals and constants
// are.
#define KV_FORMAT(...) \
  [](wchar_t* b, size_t n) { return _snwprintf_s(b, n, _TRUNCATE, __VA_ARGS__); }

// Some rows show how arguments are consumed: the int after %lu or %I64x comes out right only if
// the value before it was read at its proper width, and %q and %y take no argument, so the 5 goes
// to %d. 70000 is 65536 + 4464, hence 4464 for %hd, and 255 in a signed 8-bit value is -1. A star
// width of -4 means left-aligned in 4, and a star precision of -1 counts as none. A precision
// switches zero padding off, so %08.3d of 7 is padded with spaces.
const RenderCase kRenderCases[] = {
    {"failure trace", L"FUN-->wWinMain,LINE-->56. Err=1063,Ret=0x10c06100(line:268)\n",
     KV_FORMAT(L"FUN-->%s,LINE-->%d. Err=%d,Ret=0x%x(line:%d)\n", L"wWinMain", 56, 1063,
               0x10c06100u, 268)},
    {"%S decodes UTF-8", L"h\u00e9llo \u20ac \U0001D11E",
     KV_FORMAT(L"%S", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E")},
    {"%S invalid byte", L"a\uFFFDb",
     KV_FORMAT(L"%S",
               "a\xFF"
               "b")},
    {"%hs is 8-bit", L"narrow", KV_FORMAT(L"%hs", "narrow")},
    {"%ls and %ws are wide", L"wide|wide", KV_FORMAT(L"%ls|%ws", L"wide", L"wide")},
    {"%lS is wide", L"wide", KV_FORMAT(L"%lS", L"wide")},
    {"null strings", L"(null) (null)",
     KV_FORMAT(L"%s %S", static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr))},
    {"%lu reads 32 bits", L"4294967295,7", KV_FORMAT(L"%lu,%d", DWORD{0xFFFFFFFFu}, 7)},
    {"%ld is 32-bit signed", L"-5", KV_FORMAT(L"%ld", -5)},
    {"%u of a negative int", L"4294967295", KV_FORMAT(L"%u", -1)},
    {"%lld and %I64u", L"-9223372036854775808 18446744073709551615",
     KV_FORMAT(L"%lld %I64u", INT64_MIN, UINT64_MAX)},
    {"%I64x then an int", L"123456789abcdef0 9", KV_FORMAT(L"%I64x %d", 0x123456789abcdef0ull, 9)},
    {"%I32d", L"-2147483648", KV_FORMAT(L"%I32d", INT32_MIN)},
    {"%Iu and %zu are pointer-sized", L"18446744073709551615 3",
     KV_FORMAT(L"%Iu %zu", SIZE_MAX, size_t{3})},
    {"%hd and %hu cut to 16 bits", L"4464 1", KV_FORMAT(L"%hd %hu", 70000, 65537)},
    {"%hhd cuts to 8 bits", L"1 -1", KV_FORMAT(L"%hhd %hhd", 257, 255)},
    {"%i", L"-12", KV_FORMAT(L"%i", -12)},
    {"%p has 16 upper-case digits", L"00000000DEADBEEF|0000000000000000",
     KV_FORMAT(L"%p|%p", reinterpret_cast<void*>(uintptr_t{0xDEADBEEF}),
               static_cast<void*>(nullptr))},
    {"%x %X %o", L"10c06100 ABCDEF 17", KV_FORMAT(L"%x %X %o", 0x10c06100u, 0xABCDEFu, 15u)},
    {"# prefixes", L"0xff 0XFF 010 0 0", KV_FORMAT(L"%#x %#X %#o %#x %#o", 255u, 255u, 8u, 0u, 0u)},
    {"width", L"[   42][42   ]", KV_FORMAT(L"[%5d][%-5d]", 42, 42)},
    {"zero padding after the sign", L"-0042 0x00ff", KV_FORMAT(L"%05d %#06x", -42, 255u)},
    {"sign flags", L"+5  5 +5 -5", KV_FORMAT(L"%+d % d %+ d % d", 5, 5, 5, -5)},
    {"precision pads digits", L"007 |    -007|     007",
     KV_FORMAT(L"%.3d |%8.3d|%08.3d", 7, -7, 7)},
    {"precision 0 of 0 prints nothing", L"[]", KV_FORMAT(L"[%.0d]", 0)},
    {"star width and precision", L"[    42][1   ][1   ][005][5]",
     KV_FORMAT(L"[%*d][%-*d][%*d][%.*d][%.*d]", 6, 42, 4, 1, -4, 1, 3, 5, -1, 5)},
    {"string width and precision", L"[  abc][ab][abc  ]",
     KV_FORMAT(L"[%5s][%.2s][%-5s]", L"abc", L"abcdef", L"abc")},
    {"%S precision counts characters", L"[\u00e9][ab]",
     KV_FORMAT(L"[%.1S][%.2S]", "\xC3\xA9x", "abc")},
    {"%S width counts characters", L"[   \u00e9]", KV_FORMAT(L"[%4S]", "\xC3\xA9")},
    {"characters", L"Z|A|b|\u00e9|\u20ac|  Z",
     KV_FORMAT(L"%c|%C|%hc|%lc|%c|%3c", L'Z', 'A', 'b', L'\u00e9', L'\u20ac', L'Z')},
    {"percent", L"100% %", KV_FORMAT(L"100%% %%")},
    {"unknown conversions are copied", L"%q %y5 %5k", KV_FORMAT(L"%q %y%d %5k", 5)},
    {"a lone trailing percent", L"abc%", KV_FORMAT(L"abc%")},
};

TEST(WideFormatTest, RendersWindowsConventions) {
  for (const RenderCase& row : kRenderCases) {
    SCOPED_TRACE(row.name);
    wchar_t buffer[kRoom];
    const int written = row.render(buffer, kRoom);
    EXPECT_EQ(std::wstring(buffer), row.expected);
    // wcslen stops at the first null, so a row here cannot expect one inside its text; the %c test
    // below covers that case.
    EXPECT_EQ(written, static_cast<int>(wcslen(row.expected)));
  }
}

// An array bounded by the precision needs no terminator (ASan reports a read past it).
TEST(WideFormatTest, PrecisionBoundsTheStringRead) {
  const char narrow[2] = {'a', 'b'};
  const wchar_t wide[2] = {L'c', L'd'};
  wchar_t buffer[16];
  // Two characters from each array make 4.
  EXPECT_EQ(_snwprintf_s(buffer, 16, _TRUNCATE, L"%.2S%.2s", narrow, wide), 4);
  EXPECT_EQ(std::wstring(buffer), L"abcd");
}

TEST(WideFormatTest, WideCharacterNulIsWrittenAndCounted) {
  wchar_t buffer[8];
  // The null made by %c counts like any other character, so the result is 3. The elements are
  // checked one by one because a std::wstring built from the buffer would end at the null.
  EXPECT_EQ(_snwprintf_s(buffer, 8, _TRUNCATE, L"a%cb", 0), 3);
  EXPECT_EQ(buffer[0], L'a');
  EXPECT_EQ(buffer[1], L'\0');
  EXPECT_EQ(buffer[2], L'b');
}

// size is the room with the terminator, count the most characters wanted without it. A result of
// -1 stands both for a cut and for a refusal; the text left behind and errno tell them apart.
struct BoundCase {
  const char* name;
  size_t size;
  size_t count;
  const wchar_t* text;
  int result;
  const wchar_t* expected;
  int error;  // errno after the call, 0 when not checked
};

// Six characters need seven places. A count of 4 in a buffer of 16 cuts to "abcd", but a count of
// 10 in a buffer of 4, or 6 in 6, asks for more than fits, so the buffer is emptied and errno is
// ERANGE. Only _TRUNCATE turns that into a cut at the buffer.
const BoundCase kBoundCases[] = {
    {"fits", 8, _TRUNCATE, L"abcdef", 6, L"abcdef", 0},
    {"fits exactly", 7, _TRUNCATE, L"abcdef", 6, L"abcdef", 0},
    {"truncate cuts at the buffer", 6, _TRUNCATE, L"abcdef", -1, L"abcde", 0},
    {"truncate to nothing", 1, _TRUNCATE, L"abcdef", -1, L"", 0},
    {"count below the buffer cuts at count", 16, 4, L"abcdef", -1, L"abcd", 0},
    {"count equal to the length", 16, 6, L"abcdef", 6, L"abcdef", 0},
    {"count zero", 16, 0, L"abcdef", -1, L"", 0},
    {"count zero, empty text", 16, 0, L"", 0, L"", 0},
    {"does not fit the buffer", 4, 10, L"abcdef", -1, L"", ERANGE},
    {"count equal to the buffer", 6, 6, L"abcdef", -1, L"", ERANGE},
};

TEST(WideFormatTest, HonoursTheBufferContractWithoutOverrun) {
  for (const BoundCase& row : kBoundCases) {
    SCOPED_TRACE(row.name);
    constexpr wchar_t kCanary = 0x5A5A;
    wchar_t buffer[32];
    // The whole array is filled, so a write at or beyond row.size shows up in the last loop even
    // though it stays inside the array.
    for (wchar_t& ch : buffer) ch = kCanary;
    errno = 0;
    EXPECT_EQ(_snwprintf_s(buffer, row.size, row.count, L"%s", row.text), row.result);
    EXPECT_EQ(std::wstring(buffer), row.expected);
    if (row.error != 0) {
      EXPECT_EQ(errno, row.error);
    }
    for (size_t i = row.size; i < 32; ++i) ASSERT_EQ(buffer[i], kCanary) << "index " << i;
  }
}

TEST(WideFormatTest, PaddingIsCutAtTheBound) {
  wchar_t buffer[8];
  for (wchar_t& ch : buffer) ch = L'#';
  // The full text would be eight spaces and then 42. A size of 5 leaves four characters and the
  // terminator, so the cut falls inside the padding and no digit appears.
  EXPECT_EQ(_snwprintf_s(buffer, 5, _TRUNCATE, L"%10d", 42), -1);
  EXPECT_EQ(std::wstring(buffer), L"    ");
  EXPECT_EQ(buffer[5], L'#');
}

TEST(WideFormatTest, RefusesMissingBufferOrFormat) {
  wchar_t buffer[4] = {L'x', L'x', L'x', 0};
  errno = 0;
  EXPECT_EQ(_snwprintf_s(nullptr, 4, _TRUNCATE, L"abc"), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(_snwprintf_s(buffer, 4, _TRUNCATE, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // With a missing format the buffer is still usable, so it is emptied and the old x is gone. A
  // size of 0, tried next, leaves no place even for a terminator.
  EXPECT_EQ(buffer[0], L'\0');
  errno = 0;
  EXPECT_EQ(_snwprintf_s(buffer, 0, _TRUNCATE, L"abc"), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Makes the va_list that _vsnwprintf_s takes. The result waits in a local because va_end has to
// run after the call and before the return.
int FormatThroughVaList(wchar_t* buffer, size_t size, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = _vsnwprintf_s(buffer, size, _TRUNCATE, format, args);
  va_end(args);
  return result;
}

TEST(WideFormatTest, VaListFormRendersTheSame) {
  wchar_t buffer[32];
  EXPECT_EQ(FormatThroughVaList(buffer, 32, L"%s=%lu %S", L"k", DWORD{42}, "v"), 6);
  EXPECT_EQ(std::wstring(buffer), L"k=42 v");
}

}  // namespace
