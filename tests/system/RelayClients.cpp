// The in-test relay clients and their outcome.
#include "tests/system/RelayClients.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "components/ipc/Endpoint.h"
#include "components/ipc/PeerConnection.h"
#include "components/ipc/Stream.h"

namespace {

// Each client is one thread that resolves the endpoint, connects and then makes its calls one at a
// time on its own connection. The constructor sets the environment and sizes the outcomes before
// it starts a thread, because setenv must not race with other threads and the vector must not move
// under them. Threads share two atomic counters and otherwise write only their own slot of the
// outcomes, which are final once Finish has returned true.
constexpr std::uint32_t kTestClientModuleId = TestClientModuleId;
constexpr std::uint32_t kNoEchoNumber = 0x3FF;  // a reply that is not the request's echo

}  // namespace

RelayClients::RelayClients(const std::string& ipcDirectory, int count, int messages,
                           std::size_t size)
    : outcomes_(static_cast<std::size_t>(count)) {
  setenv("KV_IPC_DIR", ipcDirectory.c_str(), 1);
  // Set before the first thread starts, since a client that ended at once would otherwise count
  // down from 0.
  running_ = count;
  for (int i = 0; i < count; ++i)
    threads_.emplace_back(&RelayClients::RunClient, this, i, messages, size);
}

RelayClients::~RelayClients() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void RelayClients::RunClient(int index, int messages, std::size_t size) {
  ClientOutcome& outcome = outcomes_[static_cast<std::size_t>(index)];
  std::string address;
  std::unique_ptr<kv::ipc::Stream> stream;
  ResultCode result =
      kv::ipc::ResolveEndpoint(kTestClientModuleId, kv::ipc::Endpoint::Transmit, &address);
  if (!IsFailure(result)) result = kv::ipc::Connect(kTestClientModuleId, address, &stream);
  std::shared_ptr<kv::ipc::PeerConnection> connection;
  if (!IsFailure(result)) {
    connection = std::make_shared<kv::ipc::PeerConnection>(std::move(stream), kTestClientModuleId,
                                                           kv::ipc::PeerConnection::Handler{});
    result = connection->Start();
  }
  std::vector<std::uint8_t> request(size), reply(size);
  for (int m = 0; !IsFailure(result) && m < messages; ++m) {
    // The letter changes with client and message: client 2 sends 'b' for message 25, as (2 + 25) %
    // 26 is 1. An echo of the message before it, or one left in the reused reply buffer, therefore
    // does not compare equal.
    std::memset(request.data(), 'a' + (index + m) % 26, size);
    std::uint32_t replySize = static_cast<std::uint32_t>(reply.size());
    result = connection->Call(request.data(), static_cast<std::uint32_t>(size), reply.data(),
                              &replySize);
    if (IsFailure(result)) break;
    if (result != 0 || replySize != size || reply != request) {
      result = KV_RESULT(kTestClientModuleId, 0, kNoEchoNumber);
      break;
    }
    ++outcome.replies;
    ++replies_;
  }
  outcome.ending = IsFailure(result) ? result : 0;
  if (connection) {
    connection->Shutdown();
    connection->Join();
  }
  // Comes last, so that a waiter who reads 0 finds every outcome written and every connection
  // joined.
  --running_;
}

bool RelayClients::WaitForReplies(int target, int milliseconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // Also ends when no client is left, so true does not prove that the target was reached; Replies
  // tells.
  while (replies_.load() < target && running_.load() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(1000);
  }
  return true;
}

bool RelayClients::Finish(int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (running_.load() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(1000);
  }
  for (auto& thread : threads_) thread.join();
  return true;
}
