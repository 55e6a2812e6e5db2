// A private copy of build/bin, its modules and service-manager root, and its programs run there.
#include "tests/system/AgentHost.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/ChildProcess.h"

// Builds a throwaway directory with a copy of the built programs, a service-manager root and an
// IPC directory, runs programs in it and removes it at the end. Run and Spawn both reach
// SpawnProcess with the list that Environment puts together; Run waits and returns status and
// output, while Spawn records the pid for the destructor to end. Variables set on the host reach
// programs started afterwards. The reading methods open their files anew on each call, so they see
// what running programs have written so far.
extern char** environ;

namespace fs = std::filesystem;

AgentHost::AgentHost() {
  // mkdtemp overwrites the X's in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/kvhost.XXXXXX";
  directory_ = mkdtemp(pattern);
  bin_ = directory_ + "/bin";
  root_ = directory_ + "/root";
  fs::copy(KV_BIN_DIR, bin_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directory(root_);
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory(directory_ + "/ipc");
  // Replace sets mode 0700 whatever the umask; the agent's start is expected to fail when this
  // directory is open to others.
  fs::permissions(directory_ + "/ipc", fs::perms::owner_all, fs::perm_options::replace);
  // A log or marker copied from the build directory would mix with what this host's runs write.
  fs::remove(bin_ + "/KvAgent.log");
  fs::remove(bin_ + "/KvConfig.ini");
}

AgentHost::~AgentHost() {
  // The variables go first, so that a fake's crash or forced result cannot disturb the stop and
  // removal. Both results are ignored, as the agent may never have been installed.
  environment_.clear();
  Run("KvAgent", {"-stop"});
  Run("KvAgent", {"-u"});
  for (int pid : background_) {
    kill(pid, SIGTERM);
    // Gives the child up to 200 waits of 10 ms, two seconds in all; waitpid returns 0 while it
    // still runs.
    for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    // Once the child has been reaped its pid is gone and kill fails, so the blocking wait is for a
    // child that outlived SIGTERM.
    if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
  // The error_code overload reports a failed removal instead of throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

void AgentHost::UseFake(const std::string& module, const std::string& variant) {
  fs::copy_file(std::string(KV_FAKES_DIR) + "/" + variant + "/" + module + ".dll",
                bin_ + "/" + module + ".dll", fs::copy_options::overwrite_existing);
}

void AgentHost::Remove(const std::string& file) { fs::remove(bin_ + "/" + file); }

void AgentHost::SetEnvironment(const std::string& name, const std::string& value) {
  environment_.push_back(name + "=" + value);
}

namespace {

// Spawns the program with its output in outputPath; -1 when it cannot be started.
pid_t SpawnProcess(const std::string& path, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& env, const std::string& outputPath,
                   const std::string& directory) {
  int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (output < 0) return -1;
  kv::test::ChildCommand launch;
  launch.program = path;
  launch.argv = {path};
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  launch.environment = env;
  launch.descriptors = {{1, output}, {2, output}, {0, -1}};
  launch.directory = directory;
  pid_t pid = -1;
  if (kv::test::StartChild(launch, &pid) != 0) pid = -1;
  close(output);
  return pid;
}

}  // namespace

std::vector<std::string> AgentHost::Environment() const {
  std::vector<std::string> env;
  auto setByHost = [this](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(environment_.begin(), environment_.end(),
                       [&](const std::string& own) { return own.rfind(name, 0) == 0; });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("KV_", 0) != 0 && !setByHost(entry)) env.push_back(entry);
  }
  env.push_back("KV_SCM_ROOT=" + root_);
  env.push_back("KV_IPC_DIR=" + directory_ + "/ipc");
  env.insert(env.end(), environment_.begin(), environment_.end());
  return env;
}

std::vector<std::string> AgentHost::ServiceEnvironment() const {
  std::vector<std::string> env = {"KV_IPC_DIR=" + directory_ + "/ipc"};
  env.insert(env.end(), environment_.begin(), environment_.end());
  return env;
}

ProcessResult AgentHost::ConfigureService() const {
  std::vector<std::string> words = {"config", "KvAgent"};
  for (const std::string& variable : ServiceEnvironment()) {
    // Each variable takes two words, env= and NAME=value, so two variables add four words.
    words.push_back("env=");
    words.push_back(variable);
  }
  return Execute("sc", words);
}

ProcessResult AgentHost::Run(const std::string& program,
                             const std::vector<std::string>& arguments) const {
  // Only the exact single argument -start matches. The result is dropped, so on a host without the
  // service the agent's own -start still runs and gives the status.
  if (program == "KvAgent" && arguments == std::vector<std::string>{"-start"}) ConfigureService();
  return Execute(program, arguments);
}

ProcessResult AgentHost::Execute(const std::string& program,
                                 const std::vector<std::string>& arguments) const {
  std::string outputPath = directory_ + "/output.txt";
  ProcessResult result;
  pid_t pid =
      SpawnProcess(bin_ + "/" + program, arguments, Environment(), outputPath, workingDirectory_);
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::ifstream in(outputPath);
  std::stringstream text;
  text << in.rdbuf();
  result.output = text.str();
  return result;
}

int AgentHost::Spawn(const std::string& program, const std::vector<std::string>& arguments) {
  std::string outputPath =
      directory_ + "/" + program + "." + std::to_string(background_.size()) + ".out";
  pid_t pid =
      SpawnProcess(bin_ + "/" + program, arguments, Environment(), outputPath, workingDirectory_);
  if (pid > 0) {
    background_.push_back(pid);
    outputs_[pid] = outputPath;
  }
  return pid;
}

std::string AgentHost::SpawnedOutput(int pid) const {
  auto output = outputs_.find(pid);
  if (output == outputs_.end()) return "";
  std::ifstream in(output->second);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int AgentHost::StartWorker(const std::string& log) {
  int pid = Spawn("worker", {"--log", directory_ + "/" + log});
  // On a timeout the worker stays in background_, so the destructor still ends it.
  return pid > 0 && WaitForText(log, "worker listening") ? pid : -1;
}

std::string AgentHost::InstallAndStart() const {
  for (const char* step : {"-i", "-start"}) {
    ProcessResult run = Run("KvAgent", {step});
    // The step's name keeps the text non-empty even when the program printed nothing.
    if (run.status != 0) return std::string(step) + " failed: " + run.output;
  }
  return "";
}

bool AgentHost::WaitForText(const std::string& pathInHost, const std::string& text) const {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(directory_ + "/" + pathInHost);
    std::stringstream content;
    content << in.rdbuf();
    if (content.str().find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

std::string AgentHost::ReadFile(const std::string& pathInBin) const {
  std::ifstream in(bin_ + "/" + pathInBin, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int AgentHost::ServicePid() const {
  std::smatch match;
  // match holds iterators into log, so the text must be a named string that outlives it.
  const std::string log = ReadFile("KvAgent.log");
  if (!std::regex_search(log, match,
                         std::regex(R"(\[(\d+):\d+\] L1 6000 Agent->ServiceMain: Entering)")))
    return -1;
  return std::stoi(match[1]);
}

std::vector<std::string> AgentHost::LogMessages() const {
  std::vector<std::string> messages;
  std::istringstream log(ReadFile("KvAgent.log"));
  for (std::string line; std::getline(log, line);) {
    // The logger's prefix ends with the level and the module tag; the agent's tag is 6000.
    auto tag = line.find(" L1 6000 ");
    // The tag is nine characters long with its blanks; lines without it are dropped.
    if (tag != std::string::npos) messages.push_back(line.substr(tag + 9));
  }
  return messages;
}
