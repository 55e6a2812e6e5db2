// Stand-in until the event log exists: weak, so that the real verb in the library replaces it.
#include <stdio.h>

#include "platform/scm/EventsVerb.h"

namespace kv::scm {

__attribute__((weak)) int RunEventsVerb(int, wchar_t**) {
  puts("no events");
  return 0;
}

}  // namespace kv::scm
