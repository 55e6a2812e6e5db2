// Which module serves which interface id, by the ids' names in framework/ComponentInterfaces.h: a
// fake serves its module's ids and no others, and the real modules are held to the same list.
#pragma once

#include <cstdint>

#include "framework/ComponentInterfaces.h"

struct ServedInterface {
  const char* module;
  std::uint32_t id;
};

constexpr ServedInterface kServedInterfaces[] = {
    {"CodeLog", LogInterfaceId},       {"Utility", ProductExInterfaceId},
    {"Utility", AuthorityInterfaceId}, {"Transmit", ServiceInterfaceId},
    {"Transmit", TransmitInterfaceId}, {"Dispatch", DispatchInterfaceId},
};
