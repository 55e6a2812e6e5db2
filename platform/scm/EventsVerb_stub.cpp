// Stand-in until the event log exists; CMake uses EventsVerb.cpp instead once it is there.
#include <stdio.h>

#include "platform/scm/EventsVerb.h"

namespace kv::scm {

__attribute__((weak)) int RunEventsVerb(int, wchar_t**) {
  puts("no events");
  return 0;
}

}  // namespace kv::scm
