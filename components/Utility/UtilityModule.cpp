// The module's one export: creators of IProductEx (0xA803) and IAuthority (0x7800).
#include <new>

#include "components/Utility/Authority.h"
#include "components/Utility/ProductEx.h"
#include "components/Utility/UtilityErrors.h"
#include "components/common/ComponentCreator.h"
#include "components/common/ModuleExport.h"

KV_MODULE_EXPORT std::uint32_t KvCreateObject(std::uint32_t version, std::uint32_t interfaceId,
                                              IKvCreator** creator) {
  if (creator == nullptr || version != KvCreatorVersion) {
    return KV_UTILITY_RESULT(UtilityErrBadArgument);
  }
  try {
    // Leaked here, reclaimed by the caller's IKvCreator::Release.
    switch (interfaceId) {
      case ProductExInterfaceId:
        *creator = kv::components::NewCreator<IProductEx>(interfaceId, []() -> IProductEx* {
          return new (std::nothrow) kv::utility::ProductEx;
        });
        return 0;
      case AuthorityInterfaceId:
        *creator = kv::components::NewCreator<IAuthority>(interfaceId, []() -> IAuthority* {
          return new (std::nothrow) kv::utility::Authority;
        });
        return 0;
      default:
        return KV_UTILITY_RESULT(UtilityErrUnknownInterface);
    }
  } catch (...) {
    return KV_UTILITY_RESULT(UtilityErrNoMemory);
  }
}
