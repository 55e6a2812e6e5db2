// One log file and its rotation, shared by every logger of the process that writes there. Lines
// are appended whole under a lock, so lines from threads never interleave; when the file would
// grow past its limit it becomes "<name>.1" (older ones ".2", ".3"; the oldest is dropped).
//
// The sink counts the bytes it appends; it looks at the file's name again (is it still this
// file, how long is it) at most once per kNameLookInterval. So a line written that long after
// another process moved or removed the log goes to a new file under the log's name, and the
// bytes other processes append count towards the limit from then on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "components/CodeLog/LogFile.h"

namespace kv::codelog {

constexpr std::uint64_t kDefaultMaxLogBytes = 8u << 20;
constexpr int kKeptLogFiles = 3;
constexpr std::chrono::milliseconds kNameLookInterval{10};

struct LogSettings {
  std::wstring path;
  std::uint64_t maxBytes = kDefaultMaxLogBytes;
};

// "<executable base name>.log" beside the executable or in KV_LOG_DIR, rotated at
// KV_LOG_MAX_BYTES (decimal bytes; 8 MiB when unset or not a positive number).
LogSettings SettingsFromEnvironment();

class LogSink {
 public:
  explicit LogSink(LogSettings settings) : settings_(std::move(settings)) {}
  const LogSettings& settings() const { return settings_; }

  // Appends one whole line. A line that cannot be written is dropped; the file is opened again
  // for the next one.
  void Append(const char* line, size_t length);
  // The same at the steady-clock time now, which decides whether the name is looked at again.
  void Append(const char* line, size_t length, std::chrono::steady_clock::time_point now);

 private:
  bool EnsureOpen(std::chrono::steady_clock::time_point now);
  void Rotate(std::chrono::steady_clock::time_point now);
  void TakeSize(std::chrono::steady_clock::time_point now);

  const LogSettings settings_;
  std::mutex mutex_;
  LogFile file_;
  std::uint64_t size_ = 0;  // of the open file, as last seen plus what was appended since
  std::chrono::steady_clock::time_point nextLook_{};
};

// The process's sink for these settings, made on first use and kept until the process ends, so
// that a thread may still log while the process exits. Null when it cannot be made.
LogSink* SinkFor(const LogSettings& settings);

}  // namespace kv::codelog
