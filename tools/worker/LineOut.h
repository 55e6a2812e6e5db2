// Where the worker's lines go: standard output and, when one is given, its log file. Each line
// reaches each of them whole, also when many handler threads log at once.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace kv::worker {

class LineOut {
 public:
  LineOut() = default;
  ~LineOut();
  LineOut(const LineOut&) = delete;
  LineOut& operator=(const LineOut&) = delete;

  // Appends to the file at path from now on; false when it cannot be opened.
  bool OpenLog(const char* path);
  // line has no end of line of its own.
  void Write(const std::string& line);

 private:
  int logFd_ = -1;                // POSIX: one append write per line, no lock of ours
  std::FILE* logFile_ = nullptr;  // Windows: the C library's stream, under mutex_
  std::mutex mutex_;
};

}  // namespace kv::worker
