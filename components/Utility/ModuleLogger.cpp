// A CodeLog logger for one line of Utility, from CodeLog.dll's factory found once and kept.
#include "components/Utility/ModuleLogger.h"

#include <mutex>

#include "framework/CreatorProtocol.h"
#include "platform/Win32.h"

namespace kv::utility {
namespace {

// CodeLog stays loaded once found, as every component module does; until then each line tries
// again.
KvCreateObjectFn CodeLogFactory() {
  static std::mutex lock;
  static KvCreateObjectFn factory = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  if (factory != nullptr) return factory;
  HMODULE module = LoadLibraryA("CodeLog.dll");
  if (module == nullptr) return nullptr;
  FARPROC address = GetProcAddress(module, KvCreateObjectName);
  if (address == nullptr) {
    FreeLibrary(module);
    return nullptr;
  }
  factory = reinterpret_cast<KvCreateObjectFn>(reinterpret_cast<void*>(address));
  return factory;
}

}  // namespace

ModuleLogger::ModuleLogger() {
  KvCreateObjectFn create = CodeLogFactory();
  FactoryCall call;
  if (create != nullptr) log_ = TakeInterface<ILog>(create, LogInterfaceId, &call);
}

// Unlike the agent's cached logger, this one is taken for a line and given back.
ModuleLogger::~ModuleLogger() {
  if (log_ != nullptr) log_->Release();
}

}  // namespace kv::utility
