#include "components/CodeLog/LogLine.h"

#include <cwchar>

#include "components/CodeLog/LocalClock.h"
#include "components/CodeLog/MessageRenderer.h"
#include "platform/Win32.h"

namespace kv::codelog {

void ComposeLine(LineBuffer& line, std::uint32_t level, std::uint32_t moduleTag,
                 const wchar_t* format, va_list args) {
  LocalTime now = NowLocal();
  int written = _snwprintf_s(line.tail(), line.room() + 1, _TRUNCATE,
                             L"%04d-%02d-%02d %02d:%02d:%02d.%03d [%lu:%lu] L%lu %04x ", now.year,
                             now.month, now.day, now.hour, now.minute, now.second,
                             now.millisecond, static_cast<DWORD>(GetCurrentProcessId()),
                             static_cast<DWORD>(GetCurrentThreadId()), static_cast<DWORD>(level),
                             static_cast<unsigned>(moduleTag));
  line.Advance(written > 0 ? static_cast<size_t>(written) : 0, written < 0);
  RenderMessage(line, format, args);
  line.MarkCut();
}

size_t EncodeLine(const LineBuffer& line, char (&out)[kMaxLineBytes]) {
  int bytes = line.length() == 0
                  ? 0
                  : WideCharToMultiByte(CP_UTF8, 0, line.text(), static_cast<int>(line.length()),
                                        out, static_cast<int>(kMaxLineBytes - 1), nullptr, nullptr);
  if (bytes <= 0) return 0;
  out[bytes] = '\n';
  return static_cast<size_t>(bytes) + 1;
}

}  // namespace kv::codelog
