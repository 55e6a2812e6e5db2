// Helpers shared by the event-log tests: a private service-manager root and the test program's
// own path (the program carries the agent's message table, so it serves as a message file).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/Win32.h"

namespace kv::eventlog::testing {

class TemporaryRoot {
 public:
  TemporaryRoot() {
    char pattern[] = "/tmp/kv-eventlog-XXXXXX";
    path_ = mkdtemp(pattern);
    previous_ = getenv("KV_SCM_ROOT") != nullptr ? getenv("KV_SCM_ROOT") : "";
    setenv("KV_SCM_ROOT", path_.c_str(), 1);
  }
  ~TemporaryRoot() {
    if (previous_.empty()) {
      unsetenv("KV_SCM_ROOT");
    } else {
      setenv("KV_SCM_ROOT", previous_.c_str(), 1);
    }
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) {
    }
  }
  const std::string& path() const { return path_; }
  // The current log, or with suffix ".1" its previous generation.
  std::string EventLog(const std::string& suffix = "") const {
    std::ifstream file(path_ + "/eventlog" + suffix, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  std::string previous_;
};

// Sets a variable for one scope, restoring what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

inline std::string OwnExecutable() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return std::string(path, n > 0 ? static_cast<size_t>(n) : 0);
}

inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace kv::eventlog::testing
