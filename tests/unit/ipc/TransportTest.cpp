// The ITransmit transports over real sockets in one process: Open rules, deliveries to the
// callback, Send to the attached peer, and mode 0 to a worker.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "components/ipc/IpcErrors.h"
#include "components/ipc/Server.h"
#include "components/ipc/Stream.h"
#include "components/ipc/Transports.h"
#include "tests/unit/ipc/IpcTestSupport.h"

namespace kv::ipc {
namespace {

using test::AttachAndSync;
using test::CallText;
using test::CodeParts;
using test::ConnectPeer;
using test::IpcCode;
using test::PartsOf;

// The callback's context: answers every delivery with its bytes reversed and a chosen result.
struct Recorder {
  // Set before Open and left alone afterwards, so it needs no atomic. The fields below are written
  // by the callback on the relay's threads while the test reads them.
  ResultCode result = 0;
  std::atomic<int> deliveries{0};
  std::atomic<void*> seenContext{nullptr};
  // The reply capacity the callback was offered; the relay test expects kMaxPayload.
  std::atomic<std::uint32_t> seenCapacity{0};
};

// "abc-123" comes back as "321-cba". The reply bytes are written whatever the chosen result, which
// lets the tests check that a failure code still reaches the client without them.
ResultCode Reverse(void* context, const void* data, std::uint32_t size, void* reply,
                   std::uint32_t* replySize) {
  auto* recorder = static_cast<Recorder*>(context);
  recorder->seenContext = context;
  // On entry *replySize is the capacity; it has to be noted before the reply's size replaces it
  // below.
  recorder->seenCapacity = *replySize;
  ++recorder->deliveries;
  auto* in = static_cast<const std::uint8_t*>(data);
  auto* out = static_cast<std::uint8_t*>(reply);
  for (std::uint32_t i = 0; i < size; ++i) out[i] = in[size - 1 - i];
  *replySize = size;
  return recorder->result;
}

// Echo handler for library peers; a first byte '!' asks for a non-zero success, '?' for a failure.
constexpr ResultCode kNonZeroSuccess = 0x12345000;
constexpr ResultCode kPeerFailure = 0x12345009;
// The reply is filled in for failures too, so that the tests can see Send hold it back.
ResultCode EchoPeer(const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply,
                    std::uint32_t* replySize) {
  std::memcpy(reply, data, size);
  *replySize = size;
  // The size is checked first, since an empty request has no first byte.
  if (size > 0 && data[0] == '!') return kNonZeroSuccess;
  return size > 0 && data[0] == '?' ? kPeerFailure : 0u;
}

// Releases its transport at the end of the scope, also when an ASSERT leaves the test early.
// Declare it after the Recorder given to Open: destruction runs in reverse, so the relay is
// released before the callback's context goes away.
struct Transport {
  explicit Transport(ITransmit* made) : p(made) {}
  ~Transport() {
    if (p != nullptr) p->Release();
  }
  ITransmit* operator->() const { return p; }
  ITransmit* p;
};

// Call links of group 0x5EED, link i answering with handler(i, ...); empty when one did not attach.
using LinkHandler = std::function<ResultCode(int, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                                             std::uint32_t*)>;
std::vector<std::shared_ptr<PeerConnection>> ConnectCallLinks(int count,
                                                              const LinkHandler& handler) {
  std::vector<std::shared_ptr<PeerConnection>> links;
  for (int i = 0; i < count; ++i) {
    auto link = ConnectPeer(
        Endpoint::Dispatch,
        [handler, i](const std::uint8_t* d, std::uint32_t s, std::uint8_t* r, std::uint32_t* n) {
          return handler(i, d, s, r, n);
        },
        PeerConnection::Serving::Inline);
    if (!link || !link->Attach(0x5EED, true)) return {};
    links.push_back(std::move(link));
  }
  return links;
}

class IpcTransportTest : public test::IpcDirTest {};

// One Send with its reply checked byte for byte (the peer echoes).
bool SendEchoed(ITransmit* transport, const std::string& message) {
  char reply[64];
  std::uint32_t replySize = sizeof(reply);
  return transport->Send(message.data(), static_cast<std::uint32_t>(message.size()), reply,
                         &replySize) == 0 &&
         std::string(reply, replySize) == message;
}

// Sends from 8 threads at once, each message its own; the number that failed or came back
// other than sent.
int MismatchesOfConcurrentSends(ITransmit* transport, int perThread) {
  std::atomic<int> mismatches{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        if (!SendEchoed(transport, "thread " + std::to_string(t) + " message " + std::to_string(i)))
          ++mismatches;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  return mismatches.load();
}

TEST_F(IpcTransportTest, EachRelayDeliversToItsCallbackAndReturnsResultAndReply) {
  struct Row {
    const char* name;
    // A maker instead of a finished transport, so that each row gets a new one and the row before
    // it has already given up the endpoint.
    ITransmit* (*make)();
    Endpoint endpoint;
    ResultCode result;
  };
  const Row rows[] = {
      {"Transmit, success", &NewTransmitTransport, Endpoint::Transmit, 0},
      {"Transmit, failure code", &NewTransmitTransport, Endpoint::Transmit, 0x2BB06110},
      {"Dispatch, success", &NewDispatchTransport, Endpoint::Dispatch, 0},
      {"Dispatch, non-zero success", &NewDispatchTransport, Endpoint::Dispatch, 0x12345000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder recorder;
    recorder.result = row.result;
    Transport transport(row.make());
    ASSERT_EQ(transport->Open(1, &Reverse, &recorder, 0), 0u);
    auto client = ConnectPeer(row.endpoint);
    ASSERT_TRUE(client);
    std::string reply;
    EXPECT_EQ(CallText(*client, "abc-123", &reply), row.result);
    // Only a failure loses the reply: 0x2BB06110 leaves an empty string, while 0x12345000 is no
    // failure and still brings "321-cba".
    EXPECT_EQ(reply, IsFailure(row.result) ? "" : "321-cba");
    EXPECT_EQ(recorder.deliveries.load(), 1);
    EXPECT_EQ(recorder.seenContext.load(), &recorder);
    EXPECT_EQ(recorder.seenCapacity.load(), kMaxPayload);
  }
}

TEST_F(IpcTransportTest, OpenAndSendRefuseWhatTheyCannotDo) {
  Recorder recorder;
  Transport transmit(NewTransmitTransport());
  Transport dispatch(NewDispatchTransport());
  char reply[8];
  std::uint32_t replySize = sizeof(reply);
  struct Row {
    const char* name;
    ResultCode code;
    CodeParts expected;
  };
  // The calls run here, in the order of the rows, while the array is being filled; the loop
  // afterwards only compares the codes. A new row therefore acts on whatever state the rows above
  // it have left.
  const Row beforeOpen[] = {
      {"unknown mode", transmit->Open(2, &Reverse, &recorder, 0),
       IpcCode(TransmitModuleId, IpcErrBadArgument)},
      {"relay without callback", transmit->Open(1, nullptr, &recorder, 0),
       IpcCode(TransmitModuleId, IpcErrBadArgument)},
      {"reserved not 0", dispatch->Open(1, &Reverse, &recorder, 1),
       IpcCode(DispatchModuleId, IpcErrBadArgument)},
      {"mode 0 on Dispatch", dispatch->Open(0, nullptr, nullptr, 0),
       IpcCode(DispatchModuleId, IpcErrUnsupportedMode)},
      {"mode 0 without a worker", transmit->Open(0, nullptr, nullptr, 0),
       IpcCode(TransmitModuleId, IpcErrPeerAbsent)},
      {"Send before Open", dispatch->Send("x", 1, reply, &replySize),
       IpcCode(DispatchModuleId, IpcErrNotOpen)},
      {"Close before Open", dispatch->Close(), IpcCode(0, 0)},
  };
  for (const Row& row : beforeOpen) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PartsOf(row.code), row.expected);
  }

  // The refused calls above must not have used the transport up: its first valid Open still
  // succeeds.
  ASSERT_EQ(dispatch->Open(1, &Reverse, &recorder, 0), 0u);
  // A second transport for the same endpoint, so its Open meets an endpoint that is already held.
  Transport rival(NewDispatchTransport());
  std::vector<char> huge(kMaxPayload + 1);
  std::uint32_t capacity = sizeof(reply);  // its own count: each failure above sets replySize to 0
  // Again called in order as the array is filled, now with the relay open and no peer attached.
  // The size and null-pointer rows expect their own codes and not NoPeer, so the arguments have to
  // be judged before a peer is looked for.
  const Row whileOpen[] = {
      {"Open twice", dispatch->Open(1, &Reverse, &recorder, 0),
       IpcCode(DispatchModuleId, IpcErrAlreadyOpen)},
      {"endpoint held by another", rival->Open(1, &Reverse, &recorder, 0),
       IpcCode(DispatchModuleId, IpcErrEndpointBusy)},
      {"Send with no attached peer", dispatch->Send("x", 1, reply, &replySize),
       IpcCode(DispatchModuleId, IpcErrNoPeer)},
      {"Send over the maximum", dispatch->Send(huge.data(), kMaxPayload + 1, reply, &replySize),
       IpcCode(DispatchModuleId, IpcErrTooLarge)},
      {"null data with a size", dispatch->Send(nullptr, 4, reply, &replySize),
       IpcCode(DispatchModuleId, IpcErrBadArgument)},
      {"null reply with a capacity", dispatch->Send("x", 1, nullptr, &capacity),
       IpcCode(DispatchModuleId, IpcErrBadArgument)},
  };
  for (const Row& row : whileOpen) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PartsOf(row.code), row.expected);
  }
  EXPECT_EQ(dispatch->Close(), 0u);
  EXPECT_EQ(PartsOf(dispatch->Send("x", 1, reply, &replySize)),
            IpcCode(DispatchModuleId, IpcErrNotOpen));
  struct stat gone;
  // stat failing means that the socket file is gone.
  EXPECT_NE(stat(SocketPath(Endpoint::Dispatch).c_str(), &gone), 0)
      << "Close gives the endpoint back";
  EXPECT_EQ(dispatch->Open(1, &Reverse, &recorder, 0), 0u) << "and it can be opened again";
}

// A listener that goes gives its endpoint back even when nothing interrupted it first, but not a
// successor's that has taken the name meanwhile.
TEST_F(IpcTransportTest, AListenerThatGoesGivesBackOnlyItsOwnEndpoint) {
  const std::string path = SocketPath(Endpoint::Dispatch);
  std::unique_ptr<Listener> first;
  ASSERT_EQ(Listen(DispatchModuleId, path, &first), 0u);
  first.reset();
  struct stat status;
  EXPECT_NE(stat(path.c_str(), &status), 0) << "the endpoint outlived its listener";
  ASSERT_EQ(Listen(DispatchModuleId, path, &first), 0u);
  ASSERT_EQ(unlink(path.c_str()), 0);  // the name lost, as to a cleaner
  std::unique_ptr<Listener> successor;
  ASSERT_EQ(Listen(DispatchModuleId, path, &successor), 0u);
  first.reset();
  EXPECT_EQ(stat(path.c_str(), &status), 0) << "the successor's endpoint was taken away";
}

TEST_F(IpcTransportTest, SendGoesToTheLastAttachedPeerBoundedByTheReplyCount) {
  Recorder recorder;
  Transport dispatch(NewDispatchTransport());
  ASSERT_EQ(dispatch->Open(1, &Reverse, &recorder, 0), 0u);
  // Counts what reaches the peer that attached first, which must be nothing as long as the later
  // one is there.
  std::atomic<int> firstCalls{0};
  auto first = ConnectPeer(Endpoint::Dispatch, [&](const std::uint8_t* d, std::uint32_t s,
                                                   std::uint8_t* r, std::uint32_t* n) {
    ++firstCalls;
    return EchoPeer(d, s, r, n);
  });
  auto worker = ConnectPeer(Endpoint::Dispatch, &EchoPeer);
  auto bystander = ConnectPeer(Endpoint::Dispatch, &EchoPeer);  // never attaches
  ASSERT_TRUE(first && worker && bystander);
  // The order matters: each call returns only when the relay has taken that attach, so worker is
  // surely the latest. Two bare attaches on separate connections could be taken either way round.
  AttachAndSync(*first);
  AttachAndSync(*worker);

  char buffer[32] = "!request-with-result";
  // The count is the capacity going in and the reply's size coming out, so it has to be set again
  // before each Send.
  std::uint32_t replySize = sizeof(buffer);
  // The reply buffer is the request buffer, as the agent's own sends use it.
  EXPECT_EQ(dispatch->Send(buffer, 20, buffer, &replySize), kNonZeroSuccess);
  EXPECT_EQ(replySize, 20u);
  EXPECT_EQ(std::string(buffer, replySize), "!request-with-result");
  replySize = sizeof(buffer);
  EXPECT_EQ(dispatch->Send("?failed", 7, buffer, &replySize), kPeerFailure);
  EXPECT_EQ(replySize, 0u) << "a failure brings no reply bytes";

  // The echo is 9 bytes and the room is 4: the caller gets "trun", a count of 4 and still a result
  // of 0, so a shortened reply is not reported as an error.
  char small[4];
  replySize = sizeof(small);
  EXPECT_EQ(dispatch->Send("truncated", 9, small, &replySize), 0u);
  EXPECT_EQ(replySize, 4u);
  EXPECT_EQ(std::string(small, 4), "trun");
  // A caller that wants no reply may pass null for both the buffer and the count.
  EXPECT_EQ(dispatch->Send("no reply wanted", 15, nullptr, nullptr), 0u);
  EXPECT_EQ(firstCalls.load(), 0);

  worker.reset();  // the attached peer leaves: the earlier one takes over
  ResultCode again;
  // Until the relay has seen the hang-up, a Send may still pick the leaving peer and fail.
  for (int tries = 0; tries < 1000; ++tries) {
    // A failed try has set the count to 0, which would leave the next one no room.
    replySize = sizeof(buffer);
    again = dispatch->Send("again", 5, buffer, &replySize);
    // Only a lost connection is tried again; any other result is final and is judged below.
    if (PartsOf(again) != IpcCode(DispatchModuleId, IpcErrConnectionLost)) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(again, 0u);
  // Exactly one: the tries that failed on the leaving peer were not passed on to this one as well.
  EXPECT_EQ(firstCalls.load(), 1);
}

TEST_F(IpcTransportTest, ConcurrentSendsEachGetTheirOwnReply) {
  Recorder recorder;
  Transport dispatch(NewDispatchTransport());
  ASSERT_EQ(dispatch->Open(1, &Reverse, &recorder, 0), 0u);
  auto worker = ConnectPeer(Endpoint::Dispatch, &EchoPeer);
  ASSERT_TRUE(worker);
  AttachAndSync(*worker);
  EXPECT_EQ(MismatchesOfConcurrentSends(dispatch.p, 50), 0);
}

// A peer that attaches a group of links has the relay's sends spread over them: two sends in
// progress at once are on two links, and a peer attaching after it takes everything again.
TEST_F(IpcTransportTest, SendsSpreadOverTheLinksOfTheLatestAttachedGroup) {
  Recorder recorder;
  Transport dispatch(NewDispatchTransport());
  ASSERT_EQ(dispatch->Open(1, &Reverse, &recorder, 0), 0u);
  std::mutex mutex;
  std::condition_variable changed;
  // Counts handler entries and is never lowered: once two sends have met, any later one passes
  // straight through.
  int busyLinks = 0;
  // Holds its reply back until a second send is in progress too. If the relay made the sends one
  // after the other, the first would give up after 10 s with kPeerFailure and its result would not
  // be 0.
  auto link = [&](const std::uint8_t* d, std::uint32_t s, std::uint8_t* r, std::uint32_t* n) {
    std::unique_lock<std::mutex> lock(mutex);
    ++busyLinks;
    changed.notify_all();
    bool both = changed.wait_for(lock, std::chrono::seconds(10), [&] { return busyLinks >= 2; });
    return both ? EchoPeer(d, s, r, n) : kPeerFailure;
  };
  auto first = ConnectPeer(Endpoint::Dispatch, link);
  auto second = ConnectPeer(Endpoint::Dispatch, link);
  ASSERT_TRUE(first && second);
  // The same group number makes the two connections one group; with different ones the later
  // attach would take all the sends.
  ASSERT_TRUE(first->Attach(0x5EED));
  ASSERT_TRUE(second->Attach(0x5EED));
  // These calls go to the relay's callback. Their replies show that it has taken both attaches
  // before the sends begin.
  CallText(*first, "sync", nullptr);
  CallText(*second, "sync", nullptr);

  // Starts as non-zero so that a send that never ran cannot pass for a success. Each thread writes
  // only its own element, and both are read after the joins.
  ResultCode results[2] = {1, 1};
  std::thread senders[2];
  for (int i = 0; i < 2; ++i) {
    senders[i] = std::thread([&, i] {
      char reply[8];
      std::uint32_t replySize = sizeof(reply);
      results[i] = dispatch->Send("spread", 6, reply, &replySize);
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], 0u);

  std::atomic<int> laterCalls{0};
  auto later = ConnectPeer(Endpoint::Dispatch, [&](const std::uint8_t* d, std::uint32_t s,
                                                   std::uint8_t* r, std::uint32_t* n) {
    ++laterCalls;
    return EchoPeer(d, s, r, n);
  });
  ASSERT_TRUE(later);
  AttachAndSync(*later);
  char reply[8];
  for (int i = 0; i < 3; ++i) {
    std::uint32_t replySize = sizeof(reply);
    EXPECT_EQ(dispatch->Send("mine", 4, reply, &replySize), 0u);
  }
  // All three went to the newcomer; one send left with the old group would make the count smaller.
  EXPECT_EQ(laterCalls.load(), 3);
}

// A peer that attaches a group and offers call links of it has the sends made over an idle call
// link; a peer that attaches after it takes the sends, and the call links of the group before
// it are ended.
TEST_F(IpcTransportTest, SendsGoOverAnIdleCallLinkOfTheLatestAttachedGroup) {
  Recorder recorder;
  Transport dispatch(NewDispatchTransport());
  ASSERT_EQ(dispatch->Open(1, &Reverse, &recorder, 0), 0u);
  auto answering = [](const char* text) {
    return [text](const std::uint8_t*, std::uint32_t, std::uint8_t* r, std::uint32_t* n) {
      std::uint32_t size = static_cast<std::uint32_t>(std::strlen(text));
      std::memcpy(r, text, size);
      *n = size;
      return ResultCode{0};
    };
  };
  auto ordinary = ConnectPeer(Endpoint::Dispatch, answering("ordinary"));
  ASSERT_TRUE(ordinary);
  ASSERT_TRUE(ordinary->Attach(0x5EED));
  auto link = ConnectPeer(Endpoint::Dispatch, answering("link"), PeerConnection::Serving::Inline);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->Attach(0x5EED, true));

  auto send = [&] {
    char reply[16] = {};
    std::uint32_t replySize = sizeof(reply);
    ResultCode code = dispatch->Send("which", 5, reply, &replySize);
    return code == 0 ? std::string(reply, replySize) : std::string("failed");
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(), "link");

  auto later = ConnectPeer(Endpoint::Dispatch, answering("later"));
  ASSERT_TRUE(later);
  ASSERT_TRUE(later->Attach());
  EXPECT_EQ(send(), "later");
  for (int i = 0; i < 2000 && !link->Ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(link->Ended()) << "the call link of the earlier group was kept";
}

// Call links are lent without a lock: under many senders no link carries two calls at once
// (its replies would cross between the callers), and a lone sender keeps to the link it had.
TEST_F(IpcTransportTest, CallLinksAreLentToOneSenderAtATime) {
  Recorder recorder;
  Transport dispatch(NewDispatchTransport());
  ASSERT_EQ(dispatch->Open(1, &Reverse, &recorder, 0), 0u);
  auto ordinary = ConnectPeer(Endpoint::Dispatch, &EchoPeer);
  ASSERT_TRUE(ordinary);
  ASSERT_TRUE(ordinary->Attach(0x5EED));
  constexpr int kLinks = 4;
  std::atomic<int> busy[kLinks] = {};
  std::atomic<int> calls[kLinks] = {};
  std::atomic<int> overlaps{0};
  auto links = ConnectCallLinks(kLinks, [&](int i, const std::uint8_t* d, std::uint32_t s,
                                            std::uint8_t* r, std::uint32_t* n) {
    if (++busy[i] > 1) ++overlaps;
    ++calls[i];
    ResultCode code = EchoPeer(d, s, r, n);
    --busy[i];
    return code;
  });
  ASSERT_EQ(links.size(), static_cast<std::size_t>(kLinks));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendEchoed(dispatch.p, "alone " + std::to_string(i)));
  EXPECT_EQ(*std::max_element(std::begin(calls), std::end(calls)), 20) << "the sender moved";

  EXPECT_EQ(MismatchesOfConcurrentSends(dispatch.p, 200), 0);
  EXPECT_EQ(overlaps.load(), 0);
}

// Two senders taking turns: each one's link is idle while the other sends, and stays its own.
TEST_F(IpcTransportTest, EachSenderKeepsItsCallLink) {
  Recorder recorder;
  Transport dispatch(NewDispatchTransport());
  ASSERT_EQ(dispatch->Open(1, &Reverse, &recorder, 0), 0u);
  auto ordinary = ConnectPeer(Endpoint::Dispatch, &EchoPeer);
  ASSERT_TRUE(ordinary);
  ASSERT_TRUE(ordinary->Attach(0x5EED));
  constexpr int kLinks = 2;
  std::mutex mutex;
  std::set<char> senders[kLinks];
  auto links = ConnectCallLinks(kLinks, [&](int i, const std::uint8_t* d, std::uint32_t s,
                                            std::uint8_t* r, std::uint32_t* n) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      senders[i].insert(static_cast<char>(d[0]));
    }
    return EchoPeer(d, s, r, n);
  });
  ASSERT_EQ(links.size(), static_cast<std::size_t>(kLinks));
  std::condition_variable turned;
  int turn = 0;
  std::atomic<int> failed{0};
  auto sender = [&](int me) {
    for (int i = 0; i < 20; ++i) {
      std::unique_lock<std::mutex> lock(mutex);
      turned.wait(lock, [&] { return turn == me; });
      lock.unlock();
      if (!SendEchoed(dispatch.p, std::string(1, static_cast<char>('A' + me)) + std::to_string(i)))
        ++failed;
      lock.lock();
      turn = 1 - me;
      turned.notify_all();
    }
  };
  std::thread first(sender, 0);
  std::thread second(sender, 1);
  first.join();
  second.join();
  EXPECT_EQ(failed.load(), 0);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(senders[0].size(), 1u) << "a link served more than one sender";
  EXPECT_EQ(senders[1].size(), 1u) << "a link served more than one sender";
}

TEST_F(IpcTransportTest, CommandModeSendsToTheWorkerEndpoint) {
  // A library server in this process plays the worker. It has to listen before the transport
  // opens, as mode 0 without a worker is refused with PeerAbsent.
  Server worker(0x7F, &EchoPeer);
  ASSERT_EQ(worker.Start(Endpoint::Worker), 0u);
  Transport command(NewTransmitTransport());
  ASSERT_EQ(command->Open(0, nullptr, nullptr, 0), 0u);
  std::vector<std::uint8_t> packet(312, 0);
  // Makes EchoPeer answer with the non-zero success, so the test sees the code and all 312 bytes
  // come back together.
  packet[0] = '!';
  std::uint32_t replySize = 312;
  EXPECT_EQ(command->Send(packet.data(), 312, packet.data(), &replySize), kNonZeroSuccess);
  EXPECT_EQ(replySize, 312u);
  worker.Stop();
  replySize = 312;
  // The transport is still open, so the vanished worker is reported as a lost connection and not
  // as NotOpen or PeerAbsent.
  EXPECT_EQ(PartsOf(command->Send(packet.data(), 312, packet.data(), &replySize)),
            IpcCode(TransmitModuleId, IpcErrConnectionLost));
  EXPECT_EQ(replySize, 0u);
}

// Close leaves the relay's server to be joined later: an Open for commands after it must not find
// that server in the way of its sends.
TEST_F(IpcTransportTest, OpenForCommandsAfterARelaysCloseSendsToTheWorker) {
  Server worker(0x7F, &EchoPeer);
  ASSERT_EQ(worker.Start(Endpoint::Worker), 0u);
  Recorder recorder;
  Transport transmit(NewTransmitTransport());
  ASSERT_EQ(transmit->Open(1, &Reverse, &recorder, 0), 0u);
  ASSERT_EQ(transmit->Close(), 0u);
  ASSERT_EQ(transmit->Open(0, nullptr, nullptr, 0), 0u);
  std::vector<std::uint8_t> packet(312, 0);
  packet[0] = '!';  // the echo's own success code, so the reply is the worker's
  std::uint32_t replySize = 312;
  EXPECT_EQ(transmit->Send(packet.data(), 312, packet.data(), &replySize), kNonZeroSuccess);
  EXPECT_EQ(replySize, 312u);
  worker.Stop();
}

TEST_F(IpcTransportTest, ReleaseOfAnOpenRelayEndsItsConnections) {
  Recorder recorder;
  // A bare pointer and not the Transport holder, because Release is what is tested and has to
  // happen in the middle.
  ITransmit* transmit = NewTransmitTransport();
  ASSERT_EQ(transmit->Open(1, &Reverse, &recorder, 0), 0u);
  auto client = ConnectPeer(Endpoint::Transmit);
  ASSERT_TRUE(client);
  EXPECT_EQ(CallText(*client, "up", nullptr), 0u);
  transmit->Release();
  // The code carries 0x7F, the module number of the client's own connection: it is the client that
  // notices the loss.
  EXPECT_EQ(PartsOf(CallText(*client, "down", nullptr)), IpcCode(0x7F, IpcErrConnectionLost));
  struct stat gone;
  EXPECT_NE(stat(SocketPath(Endpoint::Transmit).c_str(), &gone), 0);
  // Only "up" was delivered; "down" never reached the callback.
  EXPECT_EQ(recorder.deliveries.load(), 1);
}

// Close may leave an idle connection's socket to Release: a request sent between the two is
// never delivered nor answered, and Release ends the connection (its reader waits for the peer).
TEST_F(IpcTransportTest, AfterCloseAnIdlePeersRequestIsDroppedAndReleaseEndsItsConnection) {
  Recorder recorder;
  ITransmit* transmit = NewTransmitTransport();
  ASSERT_EQ(transmit->Open(1, &Reverse, &recorder, 0), 0u);
  // One sends again after the close, one says nothing more.
  int raw = test::ConnectRaw(SocketPath(Endpoint::Transmit));
  int idle = test::ConnectRaw(SocketPath(Endpoint::Transmit));
  ASSERT_TRUE(raw >= 0 && idle >= 0);
  Frame frame;
  for (int fd : {raw, idle}) {
    ASSERT_TRUE(test::SendRaw(fd, test::EncodeFrame(FrameRequest, 1, 0, "up")));
    ASSERT_TRUE(test::ReadRawFrame(fd, &frame));
  }
  EXPECT_EQ(transmit->Close(), 0u);
  test::SendRaw(raw, test::EncodeFrame(FrameRequest, 2, 0, "after the close"));  // may be refused
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    transmit->Release();
    released = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!released && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(released.load()) << "Release waits for an idle peer";
  if (!released) shutdown(idle, SHUT_RDWR);  // lets its reader go, so that the test ends
  releaser.join();
  EXPECT_FALSE(test::ReadRawFrame(raw, &frame)) << "answered after the close";
  EXPECT_FALSE(test::ReadRawFrame(idle, &frame));
  close(raw);
  close(idle);
  EXPECT_EQ(recorder.deliveries.load(), 2);
}

TEST_F(IpcTransportTest, APeerThatHangsUpInsteadOfReplyingFailsOnlyThatSend) {
  Recorder recorder;
  Transport transmit(NewTransmitTransport());
  ASSERT_EQ(transmit->Open(1, &Reverse, &recorder, 0), 0u);
  int raw = test::ConnectRaw(SocketPath(Endpoint::Transmit));
  ASSERT_GE(raw, 0);
  // Frames of one connection are taken in order, so the reply to the request sent next proves that
  // the attach before it was handled.
  ASSERT_TRUE(test::SendRaw(raw, test::EncodeFrame(FrameAttach, 0, 0, "")));
  ASSERT_TRUE(test::SendRaw(raw, test::EncodeFrame(FrameRequest, 1, 0, "sync")));
  Frame frame;
  ASSERT_TRUE(test::ReadRawFrame(raw, &frame));  // the attach has been taken
  ResultCode sent = 0;
  // Send blocks until a reply or an error arrives, so it needs its own thread while this one plays
  // the peer.
  std::thread sender([&] {
    char reply[16];
    std::uint32_t replySize = sizeof(reply);
    sent = transmit->Send("question", 8, reply, &replySize);
  });
  // Waiting for the question makes sure that the send is in flight; closing earlier could end it
  // with NoPeer instead.
  ASSERT_TRUE(test::ReadRawFrame(raw, &frame));
  EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), "question");
  close(raw);
  // Only after the join may sent be read here, as the other thread writes it.
  sender.join();
  EXPECT_EQ(PartsOf(sent), IpcCode(TransmitModuleId, IpcErrConnectionLost));
  // A new client is still served, so the hang-up cost the relay that one connection and no more.
  auto client = ConnectPeer(Endpoint::Transmit);
  ASSERT_TRUE(client);
  EXPECT_EQ(CallText(*client, "still serving", nullptr), 0u);
}

// At the connection cap with every connection in use, a newcomer is turned away (its connection
// ends unanswered) and none in use is closed for it; once one is idle, that one makes way.
TEST_F(IpcTransportTest, AtTheCapANewcomerWaitsForAnIdleConnectionNotABusyOne) {
  constexpr int kCap = 3;
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool released = false;
  Server server(
      0x7F,
      [&](const std::uint8_t* data, std::uint32_t size, std::uint8_t* reply,
          std::uint32_t* replySize) -> ResultCode {
        std::unique_lock<std::mutex> lock(mutex);
        if (std::string(data, data + size) == "hold") {
          ++holding;
          changed.notify_all();
          changed.wait(lock, [&] { return released; });
        }
        std::memcpy(reply, data, size);
        *replySize = size;
        return 0;
      },
      PeerConnection::Serving::Inline, kCap);
  ASSERT_EQ(server.Start(Endpoint::Worker), 0u);
  const std::string path = SocketPath(Endpoint::Worker);
  std::vector<int> fds;
  for (int i = 0; i < kCap; ++i) {
    fds.push_back(test::ConnectRaw(path));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(test::SendRaw(fds.back(), test::EncodeFrame(FrameRequest, 1, 0, "hold")));
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding == kCap; }));
  }
  const int turnedAway = test::ConnectRaw(path);
  ASSERT_GE(turnedAway, 0);
  test::SendRaw(turnedAway, test::EncodeFrame(FrameRequest, 2, 0, "new"));  // may find it closed
  Frame frame;
  EXPECT_FALSE(test::ReadRawFrame(turnedAway, &frame)) << "served beyond the cap";
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  for (int fd : fds) {
    ASSERT_TRUE(test::ReadRawFrame(fd, &frame)) << "a connection in use was closed";
    EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), "hold");
  }
  // Idle now: the next newcomer is served, one of them making way.
  fds.push_back(test::ConnectRaw(path));
  ASSERT_TRUE(test::SendRaw(fds.back(), test::EncodeFrame(FrameRequest, 3, 0, "late")));
  ASSERT_TRUE(test::ReadRawFrame(fds.back(), &frame));
  EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), "late");
  server.Stop();
  close(turnedAway);
  for (int fd : fds) close(fd);
}

}  // namespace
}  // namespace kv::ipc
