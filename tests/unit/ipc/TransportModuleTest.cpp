// The built Transmit.dll and Dispatch.dll hand out their transports through KvCreateObject.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "components/ipc/Transports.h"
#include "framework/ComponentInterfaces.h"
#include "tests/unit/ipc/IpcTestSupport.h"

namespace kv::ipc {
namespace {

// Answers with a success code other than 0, so that a client seeing 0x12345000 knows this callback
// was reached; a plain 0 could have come from elsewhere.
ResultCode Answer(void*, const void*, std::uint32_t, void*, std::uint32_t* replySize) {
  *replySize = 0;
  return 0x12345000;
}

class IpcTransportModuleTest : public test::IpcDirTest {};

TEST_F(IpcTransportModuleTest, EachModuleServesItsTransportId) {
  struct Row {
    const char* module;
    std::uint32_t id;
    Endpoint endpoint;
  };
  for (const Row& row : {Row{"Transmit.dll", TransmitInterfaceId, Endpoint::Transmit},
                         Row{"Dispatch.dll", DispatchInterfaceId, Endpoint::Dispatch}}) {
    SCOPED_TRACE(row.module);
    std::string path = std::string(KV_BIN_DIR "/") + row.module;
    if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << path << " is not built";
    // RTLD_NOW resolves the module's functions at load, so a missing one fails here and not in a
    // later call.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // never closed, as the agent does
    ASSERT_NE(module, nullptr) << dlerror();
    auto create = reinterpret_cast<KvCreateObjectFn>(dlsym(module, KvCreateObjectName));
    ASSERT_NE(create, nullptr);
    IKvCreator* creator = nullptr;
    ASSERT_EQ(create(KvCreatorVersion, row.id, &creator), 0u);
    // The creator comes back as its base type; the cast gives null if it makes objects of another
    // interface.
    auto* typed = dynamic_cast<CKvBaseCreator<ITransmit>*>(creator);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->GetInterfaceId(), row.id);
    ITransmit* transport = typed->GetInterface();
    // The creator goes before the transport is used, so the transport must not depend on it.
    typed->Release();
    ASSERT_NE(transport, nullptr);
    ASSERT_EQ(transport->Open(1, &Answer, nullptr, 0), 0u);
    // Connecting to the row's own endpoint shows that the id selected the right transport.
    auto client = test::ConnectPeer(row.endpoint);
    ASSERT_TRUE(client);
    EXPECT_EQ(test::CallText(*client, "through the module", nullptr), 0x12345000u);
    transport->Release();
  }
}

}  // namespace
}  // namespace kv::ipc
