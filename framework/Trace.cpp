// The trace lines' logger, taken once from CodeLog.dll, and the lines themselves.
#include "framework/Trace.h"

#include <atomic>
#include <mutex>

#include "framework/CreatorProtocol.h"
#include "framework/ModuleFactory.h"

namespace {

std::atomic<ILog*> g_logger{nullptr};
std::mutex g_loggerFill;

ILog* CreateLogger() {
  KvCreateObjectFn create = LoadComponent("CodeLog");
  if (create == nullptr) return nullptr;
  FactoryCall call;
  return TakeInterface<ILog>(create, LogInterfaceId, &call);
}

}  // namespace

ILog* GetLogger() {
  if (ILog* cached = g_logger.load(std::memory_order_acquire)) return cached;
  // One filler at a time, so a logger in use is never replaced by a second one.
  std::lock_guard<std::mutex> fill(g_loggerFill);
  if (ILog* cached = g_logger.load(std::memory_order_acquire)) return cached;
  ILog* logger = CreateLogger();
  g_logger.store(logger, std::memory_order_release);
  return logger;
}

void TraceFailure(const wchar_t* function, std::uint32_t line, ResultCode code) {
  ILog* log = GetLogger();
  if (log == nullptr) return;
  DWORD lastError = GetLastError();
  log->Write(1, AgentTraceTag, L"FUN-->%s,LINE-->%d. Err=%d,Ret=0x%x(line:%d)\n", function,
             static_cast<int>(line), static_cast<int>(lastError), code,
             static_cast<int>(LineOf(code)));
}

void TraceAssertion(const wchar_t* expression, std::uint32_t line, const char* file) {
  if (ILog* log = GetLogger()) {
    log->Write(1, AgentTraceTag, L"TbAssert:(%s),LINE=%d,FILE=%S", expression,
               static_cast<int>(line), file);
  }
}
