// Runs the built programs as real processes: a private copy of build/bin in a temporary
// directory, with chosen modules replaced or taken away, and a service-manager root of its own.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
  int status = -1;  // the exit status, or 128 + signal when it died by one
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

  // Runs bin/<program> with the arguments; KV_SCM_ROOT, KV_IPC_DIR point into the host.
  ProcessResult Run(const std::string& program, const std::vector<std::string>& arguments) const;
  std::string ReadFile(const std::string& pathInBin) const;
  // The agent's own log lines, without their time, process and thread prefix.
  std::vector<std::string> LogMessages() const;

 private:
  std::string directory_, bin_, root_;
};
