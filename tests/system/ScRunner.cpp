// Running sc or another program and collecting its exit status and output.
#include "tests/system/ScRunner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/support/ChildProcess.h"

// Starts a child whose standard output and error share one pipe, reads that pipe to its end and
// only then collects the exit status. The status stays -1 when the pipe or the child cannot be
// made or a signal ends the child.
Outcome RunProgram(const std::vector<std::string>& command) {
  Outcome outcome;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return outcome;
  kv::test::ChildCommand launch;
  launch.program = command.at(0);
  launch.argv = command;
  launch.descriptors = {{1, pipeFds[1]}, {2, pipeFds[1]}};
  pid_t pid = -1;
  int error = kv::test::StartChild(launch, &pid);
  // While this process holds the write end open, the read loop below would never see the end of
  // the output.
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) outcome.out.append(buffer, got);
  close(pipeFds[0]);
  int status = 0;
  if (error == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    outcome.exitStatus = WEXITSTATUS(status);
  }
  return outcome;
}

namespace {

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  lseek(fd, 0, SEEK_SET);
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  close(fd);
  return text;
}

}  // namespace

// Into unlinked files, so that neither stream can fill a pipe while the other is read.
SplitOutcome RunSplit(const std::vector<std::string>& command,
                      const std::vector<std::string>* environment) {
  SplitOutcome outcome;
  char outName[] = "/tmp/kvtool-out.XXXXXX";
  char errName[] = "/tmp/kvtool-err.XXXXXX";
  int out = mkostemp(outName, O_CLOEXEC);
  int err = mkostemp(errName, O_CLOEXEC);
  if (out >= 0) unlink(outName);
  if (err >= 0) unlink(errName);
  if (out < 0 || err < 0) return outcome;
  kv::test::ChildCommand launch;
  launch.program = command.at(0);
  launch.argv = command;
  launch.descriptors = {{1, out}, {2, err}, {0, -1}};
  if (environment != nullptr) launch.environment = *environment;
  pid_t pid = -1;
  int status = 0;
  if (kv::test::StartChild(launch, &pid) == 0 && waitpid(pid, &status, 0) == pid &&
      WIFEXITED(status)) {
    outcome.exitStatus = WEXITSTATUS(status);
  }
  outcome.out = ReadAll(out);
  outcome.err = ReadAll(err);
  return outcome;
}

Outcome Sc(std::vector<std::string> words) {
  words.insert(words.begin(), KV_SC_PROGRAM);
  return RunProgram(words);
}

Outcome ScHistory(const std::string& name) {
  Outcome history = Sc({"history", name});
  const std::regex stamp(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  std::string untimed;
  std::istringstream lines(history.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (line.rfind("state=", 0) == 0) ADD_FAILURE() << "a history line without its time: " << line;
    if (std::regex_search(line, match, stamp)) line = match.suffix();
    untimed += line + "\n";
  }
  history.out = untimed;
  return history;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
