// Composing one log line: time, process and thread, level, tag and message.
#include "components/CodeLog/LogLine.h"

#include <cwchar>

#include "components/CodeLog/LocalClock.h"
#include "components/CodeLog/MessageRenderer.h"
#include "platform/Win32.h"

namespace kv::codelog {
namespace {

// The prefix is written digit by digit rather than through the formatter: it is on every line
// and its fields are plain numbers, so the general formatter was most of a line's cost.
wchar_t* PutNumber(wchar_t* out, unsigned long value, int minDigits, unsigned base) {
  wchar_t digits[24];
  int count = 0;
  do {
    digits[count++] = L"0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  while (count < minDigits) digits[count++] = L'0';
  while (count > 0) *out++ = digits[--count];
  return out;
}

wchar_t* PutDecimal(wchar_t* out, int value, int minDigits) {
  return PutNumber(out, value < 0 ? 0ul : static_cast<unsigned long>(value), minDigits, 10);
}

bool SameSecond(const LocalTime& a, const LocalTime& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
         a.month == b.month && a.year == b.year;
}

// What the lines of one thread share: the time up to its seconds ("2026-12-18 11:04:44."), which
// changes once a second, and "[1234:1240] L", which changes only in a forked child. Each is
// written again only when it changes, not on every line.
struct PrefixSeen {
  LocalTime time;
  size_t timeLength;
  wchar_t timeText[40];
  DWORD process, thread;
  size_t idsLength;
  wchar_t idsText[32];
};
thread_local PrefixSeen t_prefix;  // all zero at first: no time or ids seen

void TakeTime(PrefixSeen& seen, const LocalTime& now) {
  wchar_t* at = seen.timeText;
  at = PutDecimal(at, now.year, 4);
  *at++ = L'-';
  at = PutDecimal(at, now.month, 2);
  *at++ = L'-';
  at = PutDecimal(at, now.day, 2);
  *at++ = L' ';
  at = PutDecimal(at, now.hour, 2);
  *at++ = L':';
  at = PutDecimal(at, now.minute, 2);
  *at++ = L':';
  at = PutDecimal(at, now.second, 2);
  *at++ = L'.';
  seen.timeLength = static_cast<size_t>(at - seen.timeText);
  seen.time = now;
}

void TakeIds(PrefixSeen& seen, DWORD process, DWORD thread) {
  wchar_t* at = seen.idsText;
  *at++ = L'[';
  at = PutNumber(at, process, 1, 10);
  *at++ = L':';
  at = PutNumber(at, thread, 1, 10);
  *at++ = L']';
  *at++ = L' ';
  *at++ = L'L';
  seen.idsLength = static_cast<size_t>(at - seen.idsText);
  seen.process = process;
  seen.thread = thread;
}

// "2026-12-18 11:04:44.123 [1234:1240] L1 6000 ": at most 80 characters, always within a line.
size_t PutPrefix(wchar_t* out, std::uint32_t level, std::uint32_t moduleTag) {
  PrefixSeen& seen = t_prefix;
  const LocalTime now = NowLocal();
  if (seen.timeLength == 0 || !SameSecond(now, seen.time)) TakeTime(seen, now);
  const auto process = static_cast<DWORD>(GetCurrentProcessId());
  const auto thread = static_cast<DWORD>(GetCurrentThreadId());
  if (seen.idsLength == 0 || process != seen.process || thread != seen.thread)
    TakeIds(seen, process, thread);
  wchar_t* at = out;
  wmemcpy(at, seen.timeText, seen.timeLength);
  at += seen.timeLength;
  at = PutDecimal(at, now.millisecond, 3);
  *at++ = L' ';
  wmemcpy(at, seen.idsText, seen.idsLength);
  at += seen.idsLength;
  at = PutNumber(at, level, 1, 10);
  *at++ = L' ';
  at = PutNumber(at, moduleTag, 4, 16);
  *at++ = L' ';
  return static_cast<size_t>(at - out);
}

// Almost every line is ASCII: copied byte for byte without the general conversion. Tested a block
// at a time, without an exit inside the block, so that the compiler can test many characters at
// once.
bool EncodeAscii(const LineBuffer& line, char* out) {
  constexpr size_t kBlock = 16;
  const wchar_t* text = line.text();
  const size_t length = line.length();
  size_t i = 0;
  for (; i + kBlock <= length; i += kBlock) {
    std::uint32_t high = 0;
    for (size_t k = 0; k < kBlock; ++k) high |= static_cast<std::uint32_t>(text[i + k]);
    if (high >= 0x80) return false;
    for (size_t k = 0; k < kBlock; ++k) out[i + k] = static_cast<char>(text[i + k]);
  }
  for (; i < length; ++i) {
    if (static_cast<std::uint32_t>(text[i]) >= 0x80) return false;
    out[i] = static_cast<char>(text[i]);
  }
  return true;
}

}  // namespace

void ComposeLine(LineBuffer& line, std::uint32_t level, std::uint32_t moduleTag,
                 const wchar_t* format, va_list args) {
  line.Advance(PutPrefix(line.tail(), level, moduleTag), false);
  RenderMessage(line, format, args);
  line.MarkCut();
}

size_t EncodeLine(const LineBuffer& line, char (&out)[kMaxLineBytes]) {
  if (line.length() == 0) return 0;
  if (EncodeAscii(line, out)) {
    out[line.length()] = '\n';
    return line.length() + 1;
  }
  int bytes = WideCharToMultiByte(CP_UTF8, 0, line.text(), static_cast<int>(line.length()), out,
                                  static_cast<int>(kMaxLineBytes - 1), nullptr, nullptr);
  if (bytes <= 0) return 0;
  out[bytes] = '\n';
  return static_cast<size_t>(bytes) + 1;
}

}  // namespace kv::codelog
