// KvCreateObject of every module, all on one table-driven factory: a creator for each id served, an
// exact code and no creator for anything else, and concurrent calls.
#include <string>
#include <thread>
#include <vector>

#include "components/CodeLog/CodeLogErrors.h"
#include "components/Transmit/TransmitErrors.h"
#include "components/Utility/UtilityErrors.h"
#include "components/ipc/IpcErrors.h"
#include "tests/fakes/ServedInterfaces.h"
#include "tests/unit/components/ComponentTestSupport.h"

namespace {

using kv::test::ModuleFactory;

// These tests call each module's factory function and check both outcomes: a creator whose
// interface can be made and whose id is the one asked for, or a refusal carrying an exact code.
// The table test runs single calls with chosen versions, ids and out pointers, the second asks
// every listed module for every listed id, and the last calls two factories from eight threads.
// The first and last identify a creator through ServedId, which makes one interface and releases
// it but leaves the creator to the caller. Each test therefore releases a creator itself, after
// its last use.
struct FactoryCase {
  const char* name;
  const char* module;
  std::uint32_t version;
  std::uint32_t interfaceId;
  bool nullOut;
  std::uint32_t module_id;  // of the code expected; 0 when a creator is expected
  // Compared only when module_id is nonzero; rows that expect a creator leave it 0.
  std::uint32_t number;
};

// The expected module is the one that refuses, not the one the id belongs to: 0xA803 asked of
// CodeLog must give 0x18, although Utility serves that id.
constexpr FactoryCase kFactoryCases[] = {
    {"log", KV_CODELOG_MODULE, 0x00010000, 0x1800, false, 0, 0},
    {"log, other id", KV_CODELOG_MODULE, 0x00010000, 0xA803, false, 0x18,
     CodeLogErrUnknownInterface},
    {"log, other version", KV_CODELOG_MODULE, 0x00020000, 0x1800, false, 0x18,
     CodeLogErrBadArgument},
    {"log, null out", KV_CODELOG_MODULE, 0x00010000, 0x1800, true, 0x18, CodeLogErrBadArgument},
    {"product", KV_UTILITY_MODULE, 0x00010000, 0xA803, false, 0, 0},
    {"authority", KV_UTILITY_MODULE, 0x00010000, 0x7800, false, 0, 0},
    {"utility, other id", KV_UTILITY_MODULE, 0x00010000, 0x1800, false, 0xA8,
     UtilityErrUnknownInterface},
    {"utility, other version", KV_UTILITY_MODULE, 0, 0x7800, false, 0xA8, UtilityErrBadArgument},
    {"utility, null out", KV_UTILITY_MODULE, 0x00010000, 0xA803, true, 0xA8, UtilityErrBadArgument},
    {"service", KV_TRANSMIT_MODULE, 0x00010000, 0x4002, false, 0, 0},
    {"transmit transport", KV_TRANSMIT_MODULE, 0x00010000, 0x4000, false, 0, 0},
    {"transmit, other id", KV_TRANSMIT_MODULE, 0x00010000, 0x5000, false, 0x40,
     TransmitErrUnknownInterface},
    {"transmit, null out", KV_TRANSMIT_MODULE, 0x00010000, 0x4002, true, 0x40,
     TransmitErrBadArgument},
    {"dispatch transport", KV_DISPATCH_MODULE, 0x00010000, 0x5000, false, 0, 0},
    {"dispatch, other id", KV_DISPATCH_MODULE, 0x00010000, 0x4000, false, 0x50,
     kv::ipc::IpcErrUnknownInterface},
    {"dispatch, other version", KV_DISPATCH_MODULE, 0x00020000, 0x5000, false, 0x50,
     kv::ipc::IpcErrBadArgument},
    {"dispatch, null out", KV_DISPATCH_MODULE, 0x00010000, 0x5000, true, 0x50,
     kv::ipc::IpcErrBadArgument},
};

// Tries one interface type. On a mismatch it returns false with both outputs untouched, so calls
// can be chained with || and the next type tried.
template <class T>
bool Served(IKvCreator* creator, bool* hasInterface, std::uint32_t* id) {
  auto* typed = dynamic_cast<CKvBaseCreator<T>*>(creator);
  if (typed == nullptr) return false;
  T* made = typed->GetInterface();
  *hasInterface = made != nullptr;
  if (made != nullptr) made->Release();
  *id = typed->GetInterfaceId();
  return true;
}

// Finds the creator's type by trying one cast after another, then returns the id the creator
// itself reports. The transports 0x4000 and 0x5000 have no branches of their own, so that reported
// id is what tells them apart. A creator of no known type gives 0, which matches no id in these
// tests.
std::uint32_t ServedId(IKvCreator* creator, bool* hasInterface) {
  *hasInterface = false;
  std::uint32_t id = 0;
  if (Served<IService>(creator, hasInterface, &id) || Served<ITransmit>(creator, hasInterface, &id))
    return id;
  if (auto* log = dynamic_cast<CKvBaseCreator<ILog>*>(creator)) {
    ILog* made = log->GetInterface();
    *hasInterface = made != nullptr;
    if (made != nullptr) made->Release();
    return log->GetInterfaceId();
  }
  if (auto* product = dynamic_cast<CKvBaseCreator<IProductEx>*>(creator)) {
    IProductEx* made = product->GetInterface();
    *hasInterface = made != nullptr;
    if (made != nullptr) made->Release();
    return product->GetInterfaceId();
  }
  if (auto* authority = dynamic_cast<CKvBaseCreator<IAuthority>*>(creator)) {
    IAuthority* made = authority->GetInterface();
    *hasInterface = made != nullptr;
    if (made != nullptr) made->Release();
    return authority->GetInterfaceId();
  }
  return 0;
}

TEST(ModuleFactoryTest, ServesItsIdsAndRefusesEverythingElseWithAnExactCode) {
  for (const FactoryCase& row : kFactoryCases) {
    SCOPED_TRACE(row.name);
    KvCreateObjectFn create = ModuleFactory(row.module);
    ASSERT_NE(create, nullptr);
    // A marker that is never dereferenced: a refusal must leave the out pointer as it was, and a
    // null start would not reveal a factory that writes null.
    IKvCreator* untouched = reinterpret_cast<IKvCreator*>(0x1);
    IKvCreator* creator = untouched;
    std::uint32_t code = create(row.version, row.interfaceId, row.nullOut ? nullptr : &creator);
    if (row.module_id == 0) {
      // Has to stop the test on failure, because creator could still hold the marker and the cast
      // in ServedId would read through it.
      ASSERT_EQ(code, 0u);
      bool hasInterface = false;
      EXPECT_EQ(ServedId(creator, &hasInterface), row.interfaceId);
      EXPECT_TRUE(hasInterface);
      creator->Release();
    } else {
      EXPECT_EQ(ModuleOf(code), row.module_id);
      EXPECT_EQ(FlagsOf(code), 0u);
      EXPECT_EQ(NumberOf(code), row.number);
      EXPECT_EQ(creator, untouched);
    }
  }
}

// Each real module serves exactly the ids the list gives it, the list the fakes serve by.
TEST(ModuleFactoryTest, ServesExactlyTheIdsOfTheListTheFakesServe) {
  const struct {
    const char* name;
    const char* path;
  } modules[] = {{"CodeLog", KV_CODELOG_MODULE},
                 {"Utility", KV_UTILITY_MODULE},
                 {"Transmit", KV_TRANSMIT_MODULE},
                 {"Dispatch", KV_DISPATCH_MODULE}};
  for (const auto& module : modules) {
    KvCreateObjectFn create = ModuleFactory(module.path);
    ASSERT_NE(create, nullptr);
    for (std::uint32_t id : {LogInterfaceId, ProductExInterfaceId, ServiceInterfaceId,
                             TransmitInterfaceId, DispatchInterfaceId, AuthorityInterfaceId}) {
      SCOPED_TRACE(testing::Message() << module.name << " asked for 0x" << std::hex << id);
      bool listed = false;
      // Both id and module must match, so an id listed for another module counts as not listed
      // here. The std::string makes this a comparison of text, not of pointers.
      for (const ServedInterface& served : kServedInterfaces) {
        listed = listed || (served.id == id && std::string(served.module) == module.name);
      }
      IKvCreator* creator = nullptr;
      const bool made = create(KvCreatorVersion, id, &creator) == 0 && creator != nullptr;
      // Equality checks both directions: a listed id that is refused fails, and so does an
      // unlisted id that is served.
      EXPECT_EQ(made, listed);
      if (creator != nullptr) creator->Release();
    }
  }
}

// The agent's threads ask at the same time; every creator and interface is released once.
TEST(ModuleFactoryTest, AcceptsConcurrentCalls) {
  constexpr std::uint32_t kIds[] = {0x1800, 0xA803, 0x7800};
  // Both factories are fetched before any thread starts, so the threads share only the calls to
  // them.
  KvCreateObjectFn log = ModuleFactory(KV_CODELOG_MODULE);
  KvCreateObjectFn utility = ModuleFactory(KV_UTILITY_MODULE);
  ASSERT_NE(log, nullptr);
  ASSERT_NE(utility, nullptr);
  std::vector<std::thread> threads;
  // One slot per thread, so the counts need no lock; they are read only after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads start at different ids and rotate: at i = 0, thread 0 asks for 0x1800, thread 1
        // for 0xA803 and thread 2 for 0x7800, so different ids are requested side by side.
        std::uint32_t id = kIds[(t + i) % 3];
        IKvCreator* creator = nullptr;
        if ((id == 0x1800 ? log : utility)(KvCreatorVersion, id, &creator) != 0) {
          ++failures[t];
          // A refused call leaves no creator to inspect or release.
          continue;
        }
        bool hasInterface = false;
        if (ServedId(creator, &hasInterface) != id || !hasInterface) ++failures[t];
        creator->Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
