// UTF-8 <-> wide conversion through MultiByteToWideChar and WideCharToMultiByte, with the
// Windows conventions for sizes, terminators and errors.
#include <limits.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/Win32.h"

namespace {

// Converts text in both directions and checks results, return counts, buffer contents and last
// errors. ToWide and ToBytes first ask for the size with no output buffer, then convert into a
// string of exactly that size, and the tests of well-formed and ill-formed text go through them.
// The tests of terminators, small buffers, flags and failures call the two functions directly,
// since they need control over lengths and capacities. The expected values count a wchar_t as a
// whole code point, so they need a 32-bit wchar_t. The last error is shared by the calls of a
// thread, which is why it is cleared before a call whose error is checked.
std::wstring ToWide(UINT codePage, const std::string& bytes) {
  const int size = static_cast<int>(bytes.size());
  // The explicit length leaves the terminator out of the count and lets NULs inside the text
  // through: the 5 bytes of the euro row need 3 wide characters. Length 0 is an error to the
  // function, so the text must not be empty.
  const int needed = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  // The capacity is exactly the size reported, so a size query that reports too little fails here.
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(MultiByteToWideChar(codePage, 0, bytes.data(), size, wide.data(), needed), needed);
  return wide;
}

std::string ToBytes(UINT codePage, const std::wstring& wide) {
  const int size = static_cast<int>(wide.size());
  // The last two arguments stay null because CP_UTF8 refuses a pointer for the used-default flag,
  // as the last row of kFailures shows.
  const int needed =
      WideCharToMultiByte(codePage, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(needed), '\0');
  EXPECT_EQ(
      WideCharToMultiByte(codePage, 0, wide.data(), size, bytes.data(), needed, nullptr, nullptr),
      needed);
  return bytes;
}

struct RoundTrip {
  const char* utf8;
  const wchar_t* wide;
};

// The rows cover sequences of one to four bytes and reach U+10FFFF, the highest code point. Both
// columns end at their first NUL, so a row with a NUL inside belongs in kInvalidInput.
const RoundTrip kRoundTrips[] = {
    {"KvConfig.ini", L"KvConfig.ini"},
    {"h\xC3\xA9llo", L"h\u00e9llo"},
    {"\xE2\x82\xAC 5", L"\u20ac 5"},
    {"\xF0\x9D\x84\x9E", L"\U0001D11E"},
    {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", L"\uFFFF\U0010FFFF"},
};

TEST(CodePageTest, RoundTripsUtf8) {
  // CP_ACP must give the same results as CP_UTF8: the ANSI code page of this host is UTF-8.
  for (UINT codePage : {CP_UTF8, CP_ACP}) {
    for (const RoundTrip& row : kRoundTrips) {
      SCOPED_TRACE(row.utf8);
      EXPECT_EQ(ToWide(codePage, row.utf8), row.wide);
      EXPECT_EQ(ToBytes(codePage, row.wide), row.utf8);
    }
  }
}

// The texts are strings with a length of their own, not pointers, so that the embedded NUL row
// keeps its three characters.
struct Decoding {
  const char* name;
  std::string bytes;
  std::wstring wide;
};

// One U+FFFD for each maximal ill-formed part, as the Unicode standard recommends.
const Decoding kInvalidInput[] = {
    {"stray byte",
     "a\xFF"
     "b",
     L"a\uFFFDb"},
    {"lone continuation", "\x80", L"\uFFFD"},
    {"cut two-byte sequence", "\xC3", L"\uFFFD"},
    {"cut three-byte sequence",
     "\xE2\x82"
     "z",
     L"\uFFFDz"},
    {"cut four-byte sequence", "\xF0\x9F\x98", L"\uFFFD"},
    {"overlong slash", "\xC0\xAF", L"\uFFFD\uFFFD"},
    {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
};

// E2 82 is a proper start of a sequence, so the two bytes become one U+FFFD and the z survives. C0
// can start nothing, and ED cannot be followed by A0, so there the bytes are replaced one by one.
TEST(CodePageTest, InvalidUtf8BecomesReplacementCharacters) {
  for (const Decoding& row : kInvalidInput) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToWide(CP_UTF8, row.bytes), row.wide);
  }
}

TEST(CodePageTest, ValuesThatAreNoCodePointsEncodeAsReplacement) {
  // D800 and DFFF stand side by side and would form a pair in UTF-16, but here they are two
  // separate bad values. 0x110000 is one past the last code point.
  const std::wstring wide = {L'a', wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0x110000), L'b'};
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(ToBytes(CP_UTF8, wide),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

TEST(CodePageTest, AnsiReportsReplacementAsTheDefaultCharacter) {
  char out[16];
  // Starts as TRUE so that the FALSE expected below must have been written by the call.
  BOOL used = TRUE;
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"ok", -1, out, 16, nullptr, &used), 3);
  EXPECT_EQ(used, FALSE);
  const wchar_t lone[] = {wchar_t(0xDC00), 0};
  // Three bytes of U+FFFD and the terminator make 4.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, -1, out, 16, nullptr, &used), 4);
  EXPECT_EQ(used, TRUE);
}

TEST(CodePageTest, MinusOneCountsTheTerminator) {
  wchar_t wide[8];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0), 3);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, wide, 8), 3);
  // Built with a count of 3, so the terminator itself is compared too.
  EXPECT_EQ(std::wstring(wide, 3), std::wstring(L"ab\0", 3));
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", 2, nullptr, 0), 2);
  char bytes[8];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00e9", -1, nullptr, 0, nullptr, nullptr), 3);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00e9", -1, bytes, 8, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(bytes, 3), std::string("\xC3\xA9\0", 3));
}

// Any negative length means NUL-terminated, as -1 does.
TEST(CodePageTest, NegativeLengthsAreMinusOne) {
  // INT_MIN is in the list because it has no positive counterpart in an int.
  for (int length : {-1, -2, -100, INT_MIN}) {
    SCOPED_TRACE(length);
    wchar_t wide[8];
    char bytes[8];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", length, wide, 8), 3);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00e9", length, bytes, 8, nullptr, nullptr), 3);
  }
}

// Windows writes what fits before it fails: whole characters, never half a sequence.
TEST(CodePageTest, TooSmallBuffersHoldWhatFits) {
  struct Case {
    const char* what;
    int capacity;
    std::string bytes;  // what lies in the buffer afterwards, the rest still '#'
  } toBytes[] = {
      {"one byte: the 'a'", 1, "a#######"},
      {"two bytes: no half of the e-acute", 2, "a#######"},
      {"three bytes: a and e-acute", 3, "a\xC3\xA9#####"},
  };
  for (const Case& row : toBytes) {
    SCOPED_TRACE(row.what);
    char bytes[8];
    // The array is always 8 bytes whatever capacity the call is told, so a write past that
    // capacity would replace a '#' and show in the comparison.
    memset(bytes, '#', sizeof bytes);
    SetLastError(0);
    // The return is 0 even though characters were written, so a caller learns nothing from it
    // about how much of the buffer is filled.
    EXPECT_EQ(
        WideCharToMultiByte(CP_UTF8, 0, L"a\u00e9b", 3, bytes, row.capacity, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(bytes, 8), row.bytes);
  }
  wchar_t wide[4] = {L'#', L'#', L'#', L'#'};
  SetLastError(0);
  // With the terminator 4 places are needed and 2 are offered: a and b are written, and the rest
  // keeps its filler.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wstring(wide, 4), L"ab##");
}

// The flags Windows allows for each code page are taken; this host's pages decide nothing by
// them beyond the invalid-characters checks, which a U+FFFD that is really in the input passes.
TEST(CodePageTest, WindowsFlagsAreAccepted) {
  struct Case {
    const char* what;
    UINT codePage;
    DWORD flags;
    const char* bytes;
    wchar_t wide;
  } toWide[] = {
      {"MB_PRECOMPOSED, ANSI", CP_ACP, 0x1, "\xC3\xA9", L'\u00e9'},
      {"MB_ERR_INVALID_CHARS, UTF-8", CP_UTF8, 0x8, "\xC3\xA9", L'\u00e9'},
      {"MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, ANSI", CP_ACP, 0x9, "\xC3\xA9", L'\u00e9'},
      {"MB_ERR_INVALID_CHARS, a real U+FFFD", CP_UTF8, 0x8, "\xEF\xBF\xBD", L'\uFFFD'},
      {"MB_ERR_INVALID_CHARS, ANSI, a real U+FFFD", CP_ACP, 0x8, "\xEF\xBF\xBD", L'\uFFFD'}};
  for (const Case& row : toWide) {
    SCOPED_TRACE(row.what);
    wchar_t wide[8];
    EXPECT_EQ(MultiByteToWideChar(row.codePage, row.flags, row.bytes,
                                  static_cast<int>(strlen(row.bytes)), wide, 8),
              1);
    EXPECT_EQ(wide[0], row.wide);
  }
  char bytes[8];
  // Flag 0x80 is taken with CP_UTF8; the same flag with CP_ACP is a row of kFailures.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0x80, L"\u00e9", 1, bytes, 8, nullptr, nullptr), 2);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0x400, L"\u00e9", 1, bytes, 8, nullptr, nullptr), 2);
}

// A lambda without captures converts to the plain function pointer in call, so a row has to bring
// its own buffers and arguments.
struct Failure {
  const char* name;
  int (*call)();
  DWORD error;
};

const Failure kFailures[] = {
    {"wide buffer too small",
     [] {
       wchar_t w[2];
       return MultiByteToWideChar(CP_UTF8, 0, "abc", -1, w, 2);
     },
     ERROR_INSUFFICIENT_BUFFER},
    {"byte buffer too small",
     [] {
       // One byte larger than the capacity passed below; the character needs two.
       char b[2];
       return WideCharToMultiByte(CP_UTF8, 0, L"\u00e9", 1, b, 1, nullptr, nullptr);
     },
     ERROR_INSUFFICIENT_BUFFER},
    {"unknown code page to wide",
     [] {
       wchar_t w[8];
       return MultiByteToWideChar(1252, 0, "a", -1, w, 8);
     },
     ERROR_INVALID_PARAMETER},
    {"unknown code page to bytes",
     [] {
       char b[8];
       return WideCharToMultiByte(437, 0, L"a", -1, b, 8, nullptr, nullptr);
     },
     ERROR_INVALID_PARAMETER},
    {"empty input",
     [] {
       // Length 0 is refused rather than converted to nothing, so callers must deal with empty
       // text themselves.
       wchar_t w[8];
       return MultiByteToWideChar(CP_UTF8, 0, "a", 0, w, 8);
     },
     ERROR_INVALID_PARAMETER},
    {"null input",
     [] {
       wchar_t w[8];
       return MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, w, 8);
     },
     ERROR_INVALID_PARAMETER},
    {"null output with a size", [] { return MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 4); },
     ERROR_INVALID_PARAMETER},
    {"UTF-8 takes no MB_PRECOMPOSED",
     [] {
       wchar_t w[8];
       return MultiByteToWideChar(CP_UTF8, 0x1, "a", -1, w, 8);
     },
     1004},
    {"composite and precomposed together",
     [] {
       wchar_t w[8];
       return MultiByteToWideChar(CP_ACP, 0x1 | 0x2, "a", -1, w, 8);
     },
     1004},
    {"MB_ERR_INVALID_CHARS on an ill-formed byte",
     [] {
       // C3 opens a two-byte sequence that the length cuts off. Without the flag it would become
       // U+FFFD.
       wchar_t w[8];
       return MultiByteToWideChar(CP_UTF8, 0x8, "a\xC3", 2, w, 8);
     },
     1113},
    {"WC_ERR_INVALID_CHARS on a surrogate",
     [] {
       char b[8];
       const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), 0};
       return WideCharToMultiByte(CP_UTF8, 0x80, lone, -1, b, 8, nullptr, nullptr);
     },
     1113},
    {"WC_ERR_INVALID_CHARS is for UTF-8 alone",
     [] {
       char b[8];
       return WideCharToMultiByte(CP_ACP, 0x80, L"a", -1, b, 8, nullptr, nullptr);
     },
     1004},
    {"same buffer in and out",
     [] {
       wchar_t w[8] = {L'a', 0};
       return MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(w), 1, w, 8);
     },
     ERROR_INVALID_PARAMETER},
    {"UTF-8 takes no default character",
     [] {
       char b[8];
       BOOL used;
       return WideCharToMultiByte(CP_UTF8, 0, L"a", -1, b, 8, nullptr, &used);
     },
     ERROR_INVALID_PARAMETER},
};

TEST(CodePageTest, FailuresSetTheWindowsError) {
  for (const Failure& row : kFailures) {
    SCOPED_TRACE(row.name);
    // Clears what the row before left, so a call that fails without setting an error is noticed.
    SetLastError(0);
    EXPECT_EQ(row.call(), 0);
    EXPECT_EQ(GetLastError(), row.error);
  }
}

}  // namespace
