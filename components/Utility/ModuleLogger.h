// A logger of the CodeLog module, for one line of this module. Empty when CodeLog.dll cannot be
// loaded or gives no logger: the line is then skipped.
#pragma once

#include "framework/ComponentInterfaces.h"

namespace kv::utility {

class ModuleLogger {
 public:
  ModuleLogger();
  ~ModuleLogger();
  ModuleLogger(const ModuleLogger&) = delete;
  ModuleLogger& operator=(const ModuleLogger&) = delete;

  explicit operator bool() const { return log_ != nullptr; }
  ILog* operator->() const { return log_; }

 private:
  ILog* log_ = nullptr;
};

}  // namespace kv::utility
