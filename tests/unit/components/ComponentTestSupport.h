// Shared by the component tests: the real modules loaded by full path, owned references to what
// they hand out, a private log directory per test, and reading back what was logged.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/ComponentInterfaces.h"

namespace kv::test {

// The module's KvCreateObject; fails the test when the module cannot be loaded.
KvCreateObjectFn ModuleFactory(const char* modulePath);

// Releases the reference it holds exactly once.
template <class T>
class ComponentRef {
 public:
  explicit ComponentRef(T* object = nullptr) : object_(object) {}
  ~ComponentRef() {
    if (object_ != nullptr) object_->Release();
  }
  ComponentRef(const ComponentRef&) = delete;
  ComponentRef& operator=(const ComponentRef&) = delete;
  T* get() const { return object_; }
  T* operator->() const { return object_; }

 private:
  T* object_;
};

// The interface id of T from the module, through its creator, as the agent's loader takes it.
template <class T>
T* CreateFrom(const char* modulePath, std::uint32_t interfaceId) {
  IKvCreator* creator = nullptr;
  if (ModuleFactory(modulePath)(KvCreatorVersion, interfaceId, &creator) != 0) return nullptr;
  T* result = nullptr;
  if (auto* typed = dynamic_cast<CKvBaseCreator<T>*>(creator)) result = typed->GetInterface();
  creator->Release();
  return result;
}

// A logger of the real CodeLog module, made with the environment as it is now.
inline ILog* NewLogger() { return CreateFrom<ILog>(KV_CODELOG_MODULE, LogInterfaceId); }

// A fresh directory that KV_LOG_DIR names for the life of the fixture.
class LogDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& dir() const { return dir_; }
  // "<dir>/<this program's base name><suffix>".
  std::filesystem::path FileIn(const std::filesystem::path& dir, const char* suffix) const;
  std::filesystem::path LogFile() const { return FileIn(dir_, ".log"); }

 private:
  std::filesystem::path dir_;
};

// The lines of a file without their "\n"; fails the test when the last line has none.
std::vector<std::string> ReadLines(const std::filesystem::path& file);

// A log line split at its prefix: "<date> <time> [pid:tid] L<level> <tag> <message>".
struct ParsedLine {
  bool ok = false;
  unsigned long pid = 0, tid = 0, level = 0;
  std::string tag, message;
};
ParsedLine ParseLogLine(const std::string& line);

// A temporary directory removed with everything in it.
std::filesystem::path MakeTempDir();

}  // namespace kv::test
