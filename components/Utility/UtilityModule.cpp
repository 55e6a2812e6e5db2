// The module's one export: creators of IProductEx (0xA803) and IAuthority (0x7800).
#include <new>

#include "components/Utility/Authority.h"
#include "components/Utility/ProductEx.h"
#include "components/Utility/UtilityErrors.h"
#include "components/module/ComponentCreator.h"
#include "components/module/ModuleFactory.h"

namespace {

using kv::components::CreatorOf;

// Gives the module's factory two interface ids, each paired with a creator built around one of the
// makers here. The makers use nothrow new, so a failed allocation comes back as null rather than
// as an exception. The factory also receives the module's own error codes.
IProductEx* NewProductEx() { return new (std::nothrow) kv::utility::ProductEx; }
IAuthority* NewAuthority() { return new (std::nothrow) kv::utility::Authority; }

constexpr kv::components::FactoryRow kInterfaces[] = {
    {ProductExInterfaceId, &CreatorOf<IProductEx, &NewProductEx>},
    {AuthorityInterfaceId, &CreatorOf<IAuthority, &NewAuthority>},
};

constexpr kv::components::FactoryErrors kErrors = {UtilityModuleId, UtilityErrBadArgument,
                                                   UtilityErrUnknownInterface, UtilityErrNoMemory};

}  // namespace

KV_MODULE_FACTORY(kInterfaces, kErrors)
