// Relay clients inside the test process: each connects to the Transmit endpoint of one host's
// directory and sends its messages one after another until all are answered or one fails, so a
// fault costs one failed request per client rather than a flood of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct ClientOutcome {
  int replies = 0;           // requests answered with result 0 and the echo
  std::uint32_t ending = 0;  // the failure that ended the client; 0 when every request came back
};

class RelayClients {
 public:
  // Starts count clients at once, each sending messages requests of size bytes.
  RelayClients(const std::string& ipcDirectory, int count, int messages, std::size_t size = 64);
  ~RelayClients();  // waits for every client
  RelayClients(const RelayClients&) = delete;
  RelayClients& operator=(const RelayClients&) = delete;

  // Replies so far, over all clients.
  int Replies() const { return replies_.load(); }
  // Waits until the total reaches target or every client has ended; false on a timeout.
  bool WaitForReplies(int target, int milliseconds) const;
  // Waits for every client; false when some are still running after the time given.
  bool Finish(int milliseconds);
  const std::vector<ClientOutcome>& Outcomes() const { return outcomes_; }

 private:
  void RunClient(int index, int messages, std::size_t size);
  std::vector<ClientOutcome> outcomes_;
  std::vector<std::thread> threads_;
  std::atomic<int> replies_{0};
  std::atomic<int> running_{0};
};

// The low 20 bits of a code: module, flags and number, without the source line.
inline std::uint32_t Kind(std::uint32_t code) { return code & 0xFFFFF; }
