// POSIX host: launching, reaping and ending a service's process, and its channel.
#include "platform/scm/ServiceChild.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/ErrorMapping.h"
#include "platform/posix/WideText.h"
#include "platform/scm/ImageCommandLine.h"
#include "platform/scm/ManagerEnvironment.h"
#include "platform/scm/SpawnChild.h"

namespace kv::scm {
namespace {

constexpr int kServiceChannelFd = 3;

// The manager's environment and the service's own variables; the channel last, so that no
// setting can take its place.
std::vector<std::string> ServiceEnvironment(const std::string& root, const ServiceRecord& record) {
  std::vector<std::string> variables = ManagerEnvironment(root);
  std::vector<std::string> own;
  for (const std::wstring& variable : record.environment) own.push_back(platform::ToUtf8(variable));
  MergeVariables(&variables, own);
  MergeVariables(
      &variables,
      {std::string(kChannelVariable) + "=" + std::to_string(kServiceChannelFd),
       std::string(kServiceVariable) + "=" + platform::ToUtf8(record.name), "KV_SCM_ROOT=" + root});
  return variables;
}

}  // namespace

DWORD ServiceChild::Launch(const std::string& root, const ServiceRecord& record,
                           const std::string& outputPath,
                           const std::vector<std::string>& arguments) {
  pid_ = -1;
  reaped_ = false;
  std::vector<std::string> argv = SplitImageCommandLine(platform::ToUtf8(record.imagePath));
  if (argv.empty()) return ERROR_FILE_NOT_FOUND;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return platform::Win32ErrorFromErrno(errno);
  }
  channelFd_ = pair[0];
  // dup2 onto the same number would keep close-on-exec set.
  if (pair[1] == kServiceChannelFd) {
    int moved = fcntl(pair[1], F_DUPFD_CLOEXEC, kServiceChannelFd + 1);
    close(pair[1]);
    pair[1] = moved;
  }
  int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ChildLaunch launch;
  launch.argv = argv;
  launch.environment = ServiceEnvironment(root, record);
  const int out = output >= 0 ? output : -1;
  launch.descriptors = {-1, out, out, pair[1]};
  // Not the starter's directory: a service's start owes nothing to who asked for it.
  launch.directory = "/";
  int spawnError = SpawnChild(launch, &pid_);
  close(pair[1]);
  if (output >= 0) close(output);
  if (spawnError != 0) {
    pid_ = -1;
    return spawnError == ENOEXEC ? ERROR_BAD_EXE_FORMAT : platform::Win32ErrorFromErrno(spawnError);
  }
  SendArguments(arguments);
  return 0;
}

bool ServiceChild::Reaped() {
  int waitStatus = 0;
  pid_t got = waitpid(pid_, &waitStatus, WNOHANG);
  reaped_ = got == pid_ || (got < 0 && errno == ECHILD);
  return reaped_;
}

void ServiceChild::Kill() {
  if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
}

bool ServiceChild::Send(const ChannelMessage& message) {
  return channelFd_ >= 0 &&
         send(channelFd_, &message, sizeof message, MSG_NOSIGNAL) == sizeof message;
}

void ServiceChild::CloseChannel() {
  if (channelFd_ >= 0) close(channelFd_);
  channelFd_ = -1;
}

bool ServiceChild::NextMessage(ChannelMessage* message) {
  for (;;) {
    ssize_t got = recv(channelFd_, message, sizeof *message, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (got <= 0) {
      CloseChannel();
      return false;
    }
    if (got == static_cast<ssize_t>(sizeof *message) && message->magic == kProtocolMagic) {
      return true;
    }
  }
}

// The first packet on the channel, there before the dispatcher connects.
void ServiceChild::SendArguments(const std::vector<std::string>& arguments) {
  std::string payload;
  for (const std::string& argument : arguments) payload += argument + '\0';
  ChannelMessage header{};
  header.magic = kProtocolMagic;
  header.type = kChannelArguments;
  header.value = static_cast<uint32_t>(arguments.size());
  std::string packet(reinterpret_cast<const char*>(&header), sizeof header);
  packet += payload;
  if (send(channelFd_, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) {
    // The service has gone already; the loop sees it end.
  }
}

}  // namespace kv::scm
