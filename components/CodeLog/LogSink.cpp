// Appending whole lines to the log file, and rotating it.
#include "components/CodeLog/LogSink.h"

#include <cwchar>
#include <new>
#include <vector>

#include "components/module/LogLocation.h"
#include "platform/Win32.h"

namespace kv::codelog {
namespace {

std::uint64_t MaxBytesFromEnvironment() {
  wchar_t text[32];
  DWORD length = GetEnvironmentVariableW(L"KV_LOG_MAX_BYTES", text, 32);
  if (length == 0 || length >= 32) return kDefaultMaxLogBytes;
  std::uint64_t value = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (text[i] < L'0' || text[i] > L'9' || value > (UINT64_MAX - 9) / 10)
      return kDefaultMaxLogBytes;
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
  Append(line, length, std::chrono::steady_clock::now());
}

void LogSink::Append(const char* line, size_t length, std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!EnsureOpen(now)) return;
  if (size_ > 0 && size_ + length > settings_.maxBytes) {
    Rotate(now);
    if (!file_.IsOpen()) return;
  }
  if (file_.Append(line, length)) size_ += length;
}

// A stat of the name per line was most of a line's cost, so the name is looked at only when the
// last look is kNameLookInterval old; in between the size is the one counted here.
bool LogSink::EnsureOpen(std::chrono::steady_clock::time_point now) {
  if (file_.IsOpen() && now < nextLook_) return true;
  if (file_.IsOpen() && file_.CurrentSize(&size_)) {
    nextLook_ = now + kNameLookInterval;
    return true;
  }
  file_.Close();
  if (!file_.Open(settings_.path)) return false;
  TakeSize(now);
  return true;
}

void LogSink::TakeSize(std::chrono::steady_clock::time_point now) {
  if (!file_.CurrentSize(&size_)) size_ = 0;
  nextLook_ = now + kNameLookInterval;
}

void LogSink::Rotate(std::chrono::steady_clock::time_point now) {
  file_.Close();
  for (int generation = kKeptLogFiles - 1; generation >= 1; --generation) {
    RenameReplacing(RotatedName(settings_.path, generation),
                    RotatedName(settings_.path, generation + 1));
  }
  RenameReplacing(settings_.path, RotatedName(settings_.path, 1));
  if (file_.Open(settings_.path)) TakeSize(now);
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
