// One log file and its rotation, shared by every logger of the process that writes there. Lines
// are appended whole under a lock, so lines from threads never interleave; when the file would
// grow past its limit it becomes "<name>.1" (older ones ".2", ".3"; the oldest is dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "components/CodeLog/LogFile.h"

namespace kv::codelog {

constexpr std::uint64_t kDefaultMaxLogBytes = 8u << 20;
constexpr int kKeptLogFiles = 3;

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

 private:
  void Rotate();

  const LogSettings settings_;
  std::mutex mutex_;
  LogFile file_;
};

// The process's sink for these settings, made on first use and kept until the process ends, so
// that a thread may still log while the process exits. Null when it cannot be made.
LogSink* SinkFor(const LogSettings& settings);

}  // namespace kv::codelog
