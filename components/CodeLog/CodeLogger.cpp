// ILog::Write: one rendered, escaped line to the logger's sink.
#include "components/CodeLog/CodeLogger.h"

#include <cerrno>
#include <cstdarg>

#include "components/CodeLog/LogLine.h"
#include "platform/Win32.h"

namespace kv::codelog {

void CodeLogger::Write(std::uint32_t level, std::uint32_t moduleTag, const wchar_t* format, ...) {
  // A failure trace reads the last error after its line: logging must not change it.
  DWORD lastError = GetLastError();
  int savedErrno = errno;
  LineBuffer line;
  va_list args;
  va_start(args, format);
  ComposeLine(line, level, moduleTag, format, args);
  va_end(args);
  char bytes[kMaxLineBytes];
  size_t length = EncodeLine(line, bytes);
  if (sink_ != nullptr && length > 0) sink_->Append(bytes, length);
  errno = savedErrno;
  SetLastError(lastError);
}

}  // namespace kv::codelog
