// POSIX: a line is one write(2) to each descriptor (the log opened for appending), so threads
// that log at once take no lock of ours: each request's line costs its two writes and no more.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tools/worker/LineOut.h"

namespace kv::worker {
namespace {

void WriteAll(int fd, const std::string& text) {
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t put = write(fd, at, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    at += put;
    left -= static_cast<std::size_t>(put);
  }
}

}  // namespace

LineOut::~LineOut() {
  if (logFd_ >= 0) close(logFd_);
}

bool LineOut::OpenLog(const char* path) {
  logFd_ = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  return logFd_ >= 0;
}

void LineOut::Write(const std::string& line) {
  std::string text = line + "\n";
  WriteAll(STDOUT_FILENO, text);
  if (logFd_ >= 0) WriteAll(logFd_, text);
}

}  // namespace kv::worker
