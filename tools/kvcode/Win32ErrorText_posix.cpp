// POSIX host: the platform layer's one table of the texts Windows gives.
#include "tools/kvcode/Win32ErrorText.h"

#include "platform/posix/SystemErrorText.h"

namespace kv::kvcode {

std::string Win32ErrorText(std::uint32_t error) {
  const char* text = platform::SystemErrorText(error);
  return text != nullptr ? text : std::string();
}

}  // namespace kv::kvcode
