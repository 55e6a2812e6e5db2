// Windows host: the system's own message for the error.
#include "tools/kvcode/Win32ErrorText.h"

#include <windows.h>

namespace kv::kvcode {

// Looks the number up in the system's message table, first in US English and then in a language of
// the system's choosing, and trims the line end.
std::string Win32ErrorText(std::uint32_t error) {
  char text[512];
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                     MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text, nullptr);
  if (length == 0) {
    length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            error, 0, text, sizeof text, nullptr);
  }
  // When both lookups fail the length is 0, so the message is empty.
  std::string message(text, length);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

}  // namespace kv::kvcode
