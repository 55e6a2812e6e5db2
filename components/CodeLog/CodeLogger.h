// The ILog the module hands out: renders one line per Write and appends it to the process's log
// file. Every thread may call Write at once; Write never fails its caller, and leaves the thread's
// last error (and errno) as it found them.
#pragma once

#include <cstdint>

#include "components/CodeLog/LogSink.h"
#include "framework/ComponentInterfaces.h"

namespace kv::codelog {

class CodeLogger final : public ILog {
 public:
  // sink may be null: every line is then dropped.
  explicit CodeLogger(LogSink* sink) : sink_(sink) {}
  void Release() override { delete this; }
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  void Reserved4() override {}
  void Reserved5() override {}
  void Write(std::uint32_t level, std::uint32_t moduleTag, const wchar_t* format, ...) override;

 private:
  ~CodeLogger() = default;
  LogSink* sink_;
};

}  // namespace kv::codelog
