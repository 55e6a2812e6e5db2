#include "components/CodeLog/LogSink.h"

#include <cwchar>
#include <new>
#include <vector>

#include "components/common/LogLocation.h"
#include "platform/Win32.h"

namespace kv::codelog {
namespace {

std::uint64_t MaxBytesFromEnvironment() {
  wchar_t text[32];
  DWORD length = GetEnvironmentVariableW(L"KV_LOG_MAX_BYTES", text, 32);
  if (length == 0 || length >= 32) return kDefaultMaxLogBytes;
  std::uint64_t value = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (text[i] < L'0' || text[i] > L'9' || value > (UINT64_MAX - 9) / 10) return kDefaultMaxLogBytes;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - L'0');
  }
  return value == 0 ? kDefaultMaxLogBytes : value;
}

std::wstring RotatedName(const std::wstring& path, int generation) {
  return path + L"." + std::to_wstring(generation);
}

}  // namespace

LogSettings SettingsFromEnvironment() {
  LogSettings settings;
  settings.path = kv::components::LogFilePath(L".log");
  settings.maxBytes = MaxBytesFromEnvironment();
  return settings;
}

void LogSink::Append(const char* line, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t size = 0;
  if (!file_.IsOpen() || !file_.CurrentSize(&size)) {
    file_.Close();
    if (!file_.Open(settings_.path)) return;
    if (!file_.CurrentSize(&size)) size = 0;
  }
  if (size > 0 && size + length > settings_.maxBytes) {
    Rotate();
    if (!file_.IsOpen()) return;
  }
  file_.Append(line, length);
}

void LogSink::Rotate() {
  file_.Close();
  for (int generation = kKeptLogFiles - 1; generation >= 1; --generation) {
    RenameReplacing(RotatedName(settings_.path, generation),
                    RotatedName(settings_.path, generation + 1));
  }
  RenameReplacing(settings_.path, RotatedName(settings_.path, 1));
  file_.Open(settings_.path);
}

LogSink* SinkFor(const LogSettings& settings) {
  if (settings.path.empty()) return nullptr;
  // Kept until the process ends, never destroyed: a thread may log while statics are torn down.
  static std::mutex* registryLock = new std::mutex;
  static std::vector<LogSink*>* sinks = new std::vector<LogSink*>;
  std::lock_guard<std::mutex> lock(*registryLock);
  for (LogSink* sink : *sinks) {
    if (sink->settings().path == settings.path && sink->settings().maxBytes == settings.maxBytes) {
      return sink;
    }
  }
  LogSink* sink = new (std::nothrow) LogSink(settings);
  if (sink == nullptr) return nullptr;
  sinks->push_back(sink);
  return sink;
}

}  // namespace kv::codelog
