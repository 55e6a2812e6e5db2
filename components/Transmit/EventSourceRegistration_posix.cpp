// POSIX host: the platform layer keeps the event sources in the service manager's root.
#include "components/Transmit/EventSourceRegistration.h"

#include "platform/eventlog/EventSourceRegistry.h"

namespace kv::transmit {

BOOL RegisterEventMessageFile(const wchar_t* source, const wchar_t* messageFile) {
  return kv::eventlog::RegisterEventMessageFile(source, messageFile);
}

}  // namespace kv::transmit
