// Runs the built programs as real processes: a private copy of build/bin in a temporary
// directory, with chosen modules replaced or taken away, and a service-manager root of its own.
#pragma once

#include <map>
#include <string>
#include <vector>

struct ProcessResult {
  int status = -1;     // the exit status, or 128 + signal when it died by one
  std::string output;  // standard output and error
};

class AgentHost {
 public:
  AgentHost();
  ~AgentHost();
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  const std::string& Bin() const { return bin_; }
  const std::string& Root() const { return root_; }
  const std::string& Directory() const { return directory_; }

  // Puts the fake module (tests/fakes/<variant>/<name>.dll) in place of the real one.
  void UseFake(const std::string& module, const std::string& variant = "good");
  void Remove(const std::string& file);
  // An environment variable for every program the host runs from now on, in place of the test's
  // own variable of that name.
  void SetEnvironment(const std::string& name, const std::string& value);
  // Where the programs the host runs from now on start; by default the test's own directory.
  void SetWorkingDirectory(const std::string& directory) { workingDirectory_ = directory; }

  // Runs bin/<program> with the arguments; KV_SCM_ROOT, KV_IPC_DIR point into the host, and no
  // other KV_ variable of the test's own environment reaches it. The service inherits nothing
  // from whoever starts it, so `KvAgent -start` first gives the installed service KV_IPC_DIR
  // and the host's variables as its own environment (ConfigureService).
  ProcessResult Run(const std::string& program, const std::vector<std::string>& arguments) const;
  // `sc config KvAgent env= ...` with KV_IPC_DIR and every SetEnvironment variable.
  ProcessResult ConfigureService() const;
  // Starts bin/<program> in the background; it is ended (SIGTERM, then SIGKILL) with the host.
  int Spawn(const std::string& program, const std::vector<std::string>& arguments);
  // What a program started with Spawn has written to its standard output and error so far.
  std::string SpawnedOutput(int pid) const;
  // Starts the worker with its log at <host>/<log> and waits until it listens; its pid, or -1.
  int StartWorker(const std::string& log = "worker.log");
  // Installs and starts the agent; empty on success, else the output of the step that failed.
  std::string InstallAndStart() const;
  // Waits up to ten seconds for a file under the host's directory to contain the text.
  bool WaitForText(const std::string& pathInHost, const std::string& text) const;
  std::string ReadFile(const std::string& pathInBin) const;
  // The agent's own log lines, without their time, process and thread prefix.
  std::vector<std::string> LogMessages() const;
  // The service process's id, from its first line in the agent's log; -1 before it wrote one.
  int ServicePid() const;

 private:
  std::vector<std::string> Environment() const;
  std::vector<std::string> ServiceEnvironment() const;
  ProcessResult Execute(const std::string& program,
                        const std::vector<std::string>& arguments) const;
  std::string directory_, bin_, root_, workingDirectory_;
  std::vector<std::string> environment_;
  std::vector<int> background_;
  std::map<int, std::string> outputs_;  // the output file of each spawned pid
};
