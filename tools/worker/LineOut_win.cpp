// Windows: the C library's streams, flushed after every line, one line at a time.
#include "tools/worker/LineOut.h"

namespace kv::worker {

LineOut::~LineOut() {
  if (logFile_ != nullptr) std::fclose(logFile_);
}

bool LineOut::OpenLog(const char* path) {
  logFile_ = std::fopen(path, "a");
  return logFile_ != nullptr;
}

void LineOut::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (logFile_ != nullptr) {
    std::fprintf(logFile_, "%s\n", line.c_str());
    std::fflush(logFile_);
  }
}

}  // namespace kv::worker
