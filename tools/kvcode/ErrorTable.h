// The module names and error numbers of every module that makes result codes, generated from
// the modules' own error headers (ErrorTableSource.py), so that kvcode cannot fall behind them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::kvcode {

struct ModuleName {
  std::uint32_t id;
  const char* name;
};

struct ErrorNumber {
  std::uint32_t module;
  std::uint32_t number;
  const char* symbol;
  const char* meaning;
};

extern const ModuleName kModuleNames[];
extern const std::size_t kModuleNameCount;
extern const ErrorNumber kErrorNumbers[];
extern const std::size_t kErrorNumberCount;

}  // namespace kv::kvcode
