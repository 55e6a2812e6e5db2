// The virtual slots are an ABI shared with modules built elsewhere. Under the Itanium C++ ABI
// (gcc and clang on every target here) a pointer to a virtual member holds 1 + its vtable offset.
#include <gtest/gtest.h>

#include <cstring>

#include "framework/ComponentInterfaces.h"
#include "framework/ComponentLoader.h"
#include "tests/unit/agent/FakeModules.h"

namespace {

// Turns pointers to virtual members into slot numbers and compares them with a fixed table, while
// compile-time checks cover the class layout. SlotOf copies the pointer's two words and uses the
// first, which is 1 plus the byte offset in the vtable. With 8-byte pointers slot 6 is stored as
// 49, and (49 - 1) / 8 gives 6 again.
template <class MemberPointer>
std::size_t SlotOf(MemberPointer member) {
  static_assert(sizeof(member) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t words[2];
  std::memcpy(words, &member, sizeof words);
  // For a member that isn't virtual the word would be a function address and the slot below
  // meaningless.
  EXPECT_EQ(words[0] % sizeof(void*), 1u) << "not a virtual member";
  return (words[0] - 1) / sizeof(void*);
}

// Adding, removing or reordering a virtual member shifts the ones after it, and calls into modules
// would then land in the wrong function. The expected numbers are the contract, so a mismatch
// calls for a change in the interface and not in this table.
TEST(InterfaceSlots, MatchTheModuleAbi) {
  struct Case {
    const char* name;
    std::size_t slot, expected;
  } cases[] = {
      {"IKvCreator::Release", SlotOf(&IKvCreator::Release), 0},
      {"CKvBaseCreator::GetInterfaceId", SlotOf(&CKvBaseCreator<ILog>::GetInterfaceId), 4},
      {"CKvBaseCreator::GetInterface", SlotOf(&CKvBaseCreator<ITransmit>::GetInterface), 5},
      {"ILog::Write", SlotOf(&ILog::Write), 6},
      {"IProductEx::Release", SlotOf(&IProductEx::Release), 0},
      {"IProductEx::ReportResult", SlotOf(&IProductEx::ReportResult), 14},
      {"IAuthority::Release", SlotOf(&IAuthority::Release), 0},
      {"IAuthority::OpenProcessByName", SlotOf(&IAuthority::OpenProcessByName), 7},
      {"IService::Release", SlotOf(&IService::Release), 0},
      {"IService::IsInstalled", SlotOf(&IService::IsInstalled), 4},
      {"IService::Install", SlotOf(&IService::Install), 6},
      {"IService::Uninstall", SlotOf(&IService::Uninstall), 7},
      {"IService::Start", SlotOf(&IService::Start), 8},
      {"IService::Stop", SlotOf(&IService::Stop), 9},
      {"IService::OpenEventLog", SlotOf(&IService::OpenEventLog), 10},
      {"IService::ReportEvent", SlotOf(&IService::ReportEvent), 11},
      {"ITransmit::Release", SlotOf(&ITransmit::Release), 0},
      {"ITransmit::Open", SlotOf(&ITransmit::Open), 4},
      {"ITransmit::Close", SlotOf(&ITransmit::Close), 5},
      {"ITransmit::Send", SlotOf(&ITransmit::Send), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.slot, c.expected);
  }
}

// A module hands its creator out as an IKvCreator* and the agent reads slots 4 and 5 through
// that same address: the creator's IKvCreator is its first and only base, so the pointer needs
// no adjustment and its table goes on past IKvCreator's four slots.
TEST(InterfaceSlots, CreatorDerivesDirectlyFromIKvCreator) {
  FakeModules fakes;
  KvCreateObjectFn create = LoadComponent("Transmit");
  ASSERT_NE(create, nullptr);
  for (std::uint32_t id : {ServiceInterfaceId, TransmitInterfaceId}) {
    SCOPED_TRACE(id);
    IKvCreator* creator = nullptr;
    ASSERT_EQ(create(KvCreatorVersion, id, &creator), 0u);
    ASSERT_NE(creator, nullptr);
    void* typed = id == ServiceInterfaceId
                      ? static_cast<void*>(dynamic_cast<CKvBaseCreator<IService>*>(creator))
                      : static_cast<void*>(dynamic_cast<CKvBaseCreator<ITransmit>*>(creator));
    EXPECT_EQ(typed, static_cast<void*>(creator));
    using Slot4 = std::uint32_t (*)(IKvCreator*);
    void** table = *reinterpret_cast<void***>(creator);
    EXPECT_EQ(reinterpret_cast<Slot4>(table[4])(creator), id);
    creator->Release();
  }
}

}  // namespace
