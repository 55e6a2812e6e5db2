// The module's one export: a creator of the logger (0x1800).
#include <new>

#include "components/CodeLog/CodeLogErrors.h"
#include "components/CodeLog/CodeLogger.h"
#include "components/common/ComponentCreator.h"
#include "components/common/ModuleExport.h"

namespace {

ILog* MakeLogger() {
  // The first trace line of a process creates the logger, and that line shows the caller's last
  // error: reading the settings must not change it.
  DWORD lastError = GetLastError();
  // Each logger takes the settings of the moment; loggers of the same file share its sink.
  ILog* logger = new (std::nothrow) kv::codelog::CodeLogger(
      kv::codelog::SinkFor(kv::codelog::SettingsFromEnvironment()));
  SetLastError(lastError);
  return logger;
}

}  // namespace

KV_MODULE_EXPORT std::uint32_t KvCreateObject(std::uint32_t version, std::uint32_t interfaceId,
                                              IKvCreator** creator) {
  if (creator == nullptr || version != KvCreatorVersion) {
    return KV_CODELOG_RESULT(CodeLogErrBadArgument);
  }
  if (interfaceId != LogInterfaceId) return KV_CODELOG_RESULT(CodeLogErrUnknownInterface);
  try {
    // Leaked here, reclaimed by the caller's IKvCreator::Release.
    *creator = kv::components::NewCreator<ILog>(LogInterfaceId, [] {
      try {
        return MakeLogger();
      } catch (...) {
        return static_cast<ILog*>(nullptr);
      }
    });
  } catch (...) {
    return KV_CODELOG_RESULT(CodeLogErrNoMemory);
  }
  return 0;
}
