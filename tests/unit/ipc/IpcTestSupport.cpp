// The IPC tests' private endpoint directory and raw socket peer.
#include "tests/unit/ipc/IpcTestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "components/ipc/Stream.h"

namespace kv::ipc::test {
namespace {

// Guards against a hang turning into a stuck test run; never a measure of speed.
constexpr int kHangGuardMs = 20000;

// A hang-up also makes poll return 1, so the caller's recv gets to see the end of the stream. A
// timeout gives 0 and an error gives -1, and both count as not readable.
bool WaitReadable(int fd) {
  pollfd wait = {fd, POLLIN, 0};
  return poll(&wait, 1, kHangGuardMs) == 1;
}

// A stream socket may deliver fewer bytes than asked for, so the loop goes on until the size is
// reached. An end or an error before that gives false, with the buffer partly filled. The hang
// guard applies to each wait, not to the whole read.
bool ReadExact(int fd, void* buffer, std::size_t size) {
  auto* at = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    if (!WaitReadable(fd)) return false;
    ssize_t got = recv(fd, at, size, 0);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

void IpcDirTest::SetUp() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array. The
  // directory it makes is open to its owner only, as endpoint resolving requires.
  char pattern[] = "/tmp/kvipc-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dir_ = pattern;
  setenv("KV_IPC_DIR", dir_.c_str(), 1);
}

void IpcDirTest::TearDown() {
  unsetenv("KV_IPC_DIR");
  // With an error code passed in, remove_all reports a failure there instead of throwing out of
  // the teardown.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Builds the path by hand instead of through ResolveEndpoint, so raw peers can connect without
// using the code under test to find the socket.
std::string IpcDirTest::SocketPath(Endpoint endpoint) const {
  return dir_ + "/" + EndpointName(endpoint) + ".sock";
}

CodeParts PartsOf(ResultCode code) { return {ModuleOf(code), FlagsOf(code), NumberOf(code)}; }
CodeParts IpcCode(std::uint32_t module, std::uint32_t number) { return {module, 0, number}; }

std::ostream& operator<<(std::ostream& out, const CodeParts& parts) {
  // std::hex stays in force on the stream, so std::dec at the end keeps later numbers in the same
  // message decimal.
  return out << "module=0x" << std::hex << parts.module << " flags=0x" << parts.flags
             << " number=0x" << parts.number << std::dec;
}

std::shared_ptr<PeerConnection> ConnectPeer(Endpoint endpoint, PeerConnection::Handler handler,
                                            PeerConnection::Serving serving) {
  std::string address;
  if (IsFailure(ResolveEndpoint(0x7F, endpoint, &address))) return nullptr;
  std::unique_ptr<Stream> stream;
  if (IsFailure(Connect(0x7F, address, &stream))) return nullptr;
  auto peer =
      std::make_shared<PeerConnection>(std::move(stream), 0x7F, std::move(handler), serving);
  if (IsFailure(peer->Start())) return nullptr;
  return peer;
}

// The call goes out after the attach on the same connection, so its answer shows that the other
// side has read past the attach. A failed assertion only leaves this helper, not the test that
// called it.
void AttachAndSync(PeerConnection& peer) {
  ASSERT_TRUE(peer.Attach());
  std::string reply;
  CallText(peer, "sync", &reply);
}

ResultCode CallText(PeerConnection& peer, const std::string& text, std::string* reply) {
  std::vector<char> buffer(4096);
  // Holds the buffer's room before the call and the reply's length after it; replies in these
  // tests must therefore fit in 4096 bytes.
  std::uint32_t replySize = static_cast<std::uint32_t>(buffer.size());
  ResultCode result =
      peer.Call(text.data(), static_cast<std::uint32_t>(text.size()), buffer.data(), &replySize);
  // Callers that care only about the result pass null.
  if (reply != nullptr) reply->assign(buffer.data(), replySize);
  return result;
}

int ConnectRaw(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts out zeroed and the copy leaves the last byte alone, so the path is always
  // terminated; a longer one would be cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
    return fd;
  // The caller gets a descriptor only on success, and then has to close it.
  if (fd >= 0) close(fd);
  return -1;
}

bool SendRaw(int fd, const std::vector<std::uint8_t>& bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE would end the test
  // run. A partial send counts as a failure too.
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The length always matches the payload here; tests that need a false one overwrite those bytes
// afterwards.
std::vector<std::uint8_t> EncodeFrame(std::uint32_t kind, std::uint32_t id, std::uint32_t result,
                                      const std::string& payload) {
  FrameHeader header;
  header.kind = kind;
  header.requestId = id;
  header.result = result;
  header.length = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> bytes(kFrameHeaderSize);
  EncodeFrameHeader(header, bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

bool ReadRawFrame(int fd, Frame* frame) {
  std::uint8_t header[kFrameHeaderSize];
  if (!ReadExact(fd, header, sizeof(header))) return false;
  DecodeResult decoded = DecodeFrame(header, sizeof(header));
  // The decoder sees the header alone, so NeedMore is the normal answer for a frame with a payload
  // and Complete the one for an empty frame. The header's fields are used in both cases.
  if (decoded.status != DecodeStatus::NeedMore && decoded.status != DecodeStatus::Complete)
    return false;
  frame->header = decoded.header;
  frame->payload.resize(decoded.header.length);
  // An empty payload needs no further read, and waiting for one would block until the guard runs
  // out.
  return decoded.header.length == 0 || ReadExact(fd, frame->payload.data(), frame->payload.size());
}

// Data that is still queued is read and dropped, since the end only shows after it. A reset counts
// as an end, because a peer that closes with unread input can cause one. Silence until the guard
// runs out gives false.
bool SeesEnd(int fd) {
  char sink[4096];
  for (;;) {
    if (!WaitReadable(fd)) return false;
    ssize_t got = recv(fd, sink, sizeof(sink), 0);
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
  }
}

}  // namespace kv::ipc::test
