// What the IPC tests share: a private endpoint directory per test and a raw socket peer that
// can send anything at all.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/ipc/Endpoint.h"
#include "components/ipc/Frame.h"
#include "components/ipc/PeerConnection.h"

namespace kv::ipc::test {

// Points KV_IPC_DIR at a fresh 0700 directory for the test and removes it afterwards.
class IpcDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string SocketPath(Endpoint endpoint) const;
  std::string dir_;
};

// ModuleOf, FlagsOf and NumberOf of a code; the line depends on the source.
struct CodeParts {
  std::uint32_t module;
  std::uint32_t flags;
  std::uint32_t number;
  bool operator!=(const CodeParts& other) const { return !(*this == other); }
  bool operator==(const CodeParts& other) const {
    return module == other.module && flags == other.flags && number == other.number;
  }
};
CodeParts PartsOf(ResultCode code);
CodeParts IpcCode(std::uint32_t module, std::uint32_t number);
std::ostream& operator<<(std::ostream& out, const CodeParts& parts);

// A library client on endpoint, with handler for requests that come back, served as serving
// says (Inline for a call link); null when it cannot connect.
std::shared_ptr<PeerConnection> ConnectPeer(
    Endpoint endpoint, PeerConnection::Handler handler = {},
    PeerConnection::Serving serving = PeerConnection::Serving::SideBySide);
// Attaches and then makes one call, so that the listening side has taken the attach when it
// returns.
void AttachAndSync(PeerConnection& peer);
// Call with a text payload; reply text in *reply.
ResultCode CallText(PeerConnection& peer, const std::string& text, std::string* reply);

// Raw sockets, for peers that break the rules.
int ConnectRaw(const std::string& path);  // -1 on failure
bool SendRaw(int fd, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> EncodeFrame(std::uint32_t kind, std::uint32_t id, std::uint32_t result,
                                      const std::string& payload);
// Reads one whole frame; false when the stream ends first (or after a generous hang guard).
bool ReadRawFrame(int fd, Frame* frame);
// True when the other side has closed the connection (reads until end, discarding bytes).
bool SeesEnd(int fd);

}  // namespace kv::ipc::test
