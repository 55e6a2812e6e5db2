// Putting an event's insertion strings into its message.
#include "platform/eventlog/MessageRenderer.h"

namespace kv::eventlog {

// Produces an event's text, either by filling insertion strings into its message or, when there is
// no message, by composing a substitute that quotes them.
PlatformWString RenderMessage(const PlatformWString& message, const WideStringList& strings) {
  PlatformWString text;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == L'%' && i + 1 < message.size() && message[i + 1] >= L'1' &&
        message[i + 1] <= L'9') {
      // Just one digit is read, so "%10" is string 1 followed by '0'. Inserted text is not scanned
      // again.
      const std::size_t index = static_cast<std::size_t>(message[i + 1] - L'1');
      if (index < strings.size()) {
        text += strings[index];
        ++i;
        continue;
      }
    }
    // With one string, "%2" lands here: '%' is copied now and '2' on the next pass.
    text.push_back(message[i]);
  }
  return text;
}

PlatformWString MissingMessageText(const PlatformWString& source, DWORD id, DWORD error,
                                   const WideStringList& strings) {
  PlatformWString text = L"The description for event id " + WideDecimal(id) + L" from source " +
                         source + L" cannot be found (error " + WideDecimal(error) + L").";
  if (!strings.empty()) {
    text += L" Insertion strings:";
    for (const PlatformWString& s : strings) text += L" \"" + s + L"\"";
  }
  return text + L"\r\n";
}

}  // namespace kv::eventlog
