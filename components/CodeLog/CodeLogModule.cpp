// The module's one export: a creator of the logger (0x1800).
#include <new>

#include "components/CodeLog/CodeLogErrors.h"
#include "components/CodeLog/CodeLogger.h"
#include "components/module/ComponentCreator.h"
#include "components/module/ModuleFactory.h"

namespace {

ILog* MakeLogger() {
  // The first trace line of a process creates the logger, and that line shows the caller's last
  // error: reading the settings must not change it.
  DWORD lastError = GetLastError();
  // Each logger takes the settings of the moment; loggers of the same file share its sink.
  ILog* logger = new (std::nothrow)
      kv::codelog::CodeLogger(kv::codelog::SinkFor(kv::codelog::SettingsFromEnvironment()));
  SetLastError(lastError);
  return logger;
}

// A creator's GetInterface runs outside KvCreateObject's guard, so it has its own.
ILog* NewLogger() {
  try {
    return MakeLogger();
  } catch (...) {
    return nullptr;
  }
}

constexpr kv::components::FactoryRow kInterfaces[] = {
    {LogInterfaceId, &kv::components::CreatorOf<ILog, &NewLogger>},
};

constexpr kv::components::FactoryErrors kErrors = {CodeLogModuleId, CodeLogErrBadArgument,
                                                   CodeLogErrUnknownInterface, CodeLogErrNoMemory};

}  // namespace

KV_MODULE_FACTORY(kInterfaces, kErrors)
