// Running sc or another program and collecting its exit status and output.
#include "tests/system/ScRunner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

Outcome Sc(std::vector<std::string> words) {
  words.insert(words.begin(), KV_SC_PROGRAM);
  return RunProgram(words);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
