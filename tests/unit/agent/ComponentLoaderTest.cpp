// The loader's failure cases and its reference counting, through real loadable fake modules.
#include <gtest/gtest.h>

#include <cstring>

#include "framework/ComponentLoader.h"
#include "framework/CreatorProtocol.h"
#include "tests/unit/agent/FakeModules.h"

namespace {

// Each test gets its own fakes. Checks against plain numbers, such as two creator releases, rely
// on the counters starting at zero; the loops take differences where a count grows from pass to
// pass.
class ComponentLoader : public ::testing::Test {
 protected:
  FakeModules fakes;
};

TEST_F(ComponentLoader, MissingModuleOrExportTracesTheLoadCode) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> modules;
  } cases[] = {{"missing", {"CodeLog"}}, {"no export", {"CodeLog", "noexport/Transmit"}}};
  // CodeLog is in both sets because the failure line is read back through it. Only Transmit is
  // absent or lacks its export.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.Use(c.modules);
    fakes.ClearJournal();
    EXPECT_EQ(CreateTransmit(), nullptr);
    std::vector<std::wstring> lines = fakes.LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(L"Failed to Load lib (Err=0x", 0), 0u) << lines[0];
    // Both cases must end in the same five digits. The digits before them are left open.
    EXPECT_NE(lines[0].find(L"06002) Transmit"), std::wstring::npos) << lines[0];
  }
}

// Any result but 0 is a failure, even one the failure test calls a success, and whatever the
// factory left in the out creator is not the caller's: it is neither used nor released.
TEST_F(ComponentLoader, FactoryMustReturnExactlyZero) {
  for (bool creatorLeft : {false, true}) {
    SCOPED_TRACE(creatorLeft ? "creator left behind" : "no creator");
    FakeControl& transmit = fakes.Control("Transmit");
    transmit.factoryResult = 0x00001000;  // number 0, yet not 0
    transmit.creatorDespiteResult = creatorLeft;
    // Read anew on each pass, so the second pass counts only its own creator. The release count is
    // compared with 0 directly, since no pass may add to it.
    const int made = transmit.creatorsMade;
    fakes.ClearJournal();
    EXPECT_EQ(CreateTransmit(), nullptr);
    EXPECT_EQ(fakes.LogLines(),
              std::vector<std::wstring>{L"Failed to Load lib (Err=0x1000) Transmit"});
    EXPECT_EQ(transmit.creatorsMade - made, creatorLeft ? 1 : 0);
    EXPECT_EQ(transmit.creatorReleases.load(), 0);
    EXPECT_EQ(transmit.interfacesMade.load(), 0);
  }
}

// A factory that returns 0 yet leaves the creator null has failed: nothing is released, the
// accessors trace their failure line and the logger's creator protocol gives null.
TEST_F(ComponentLoader, NullCreatorWithZeroResultIsAFailedFactory) {
  struct Case {
    const char* module;
    ITransmit* (*create)();
  } cases[] = {{"Transmit", CreateTransmit}, {"Dispatch", CreateDispatch}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    fakes.Control(c.module).creatorFault = FakeCreatorFault::NullCreator;
    fakes.ClearJournal();
    EXPECT_EQ(c.create(), nullptr);
    // The factory's own result was 0, so the line shows 0x0: the null creator is what makes this a
    // failure, not the code.
    EXPECT_EQ(fakes.LogLines(),
              std::vector<std::wstring>{L"Failed to Load lib (Err=0x0) " +
                                        std::wstring(c.module, c.module + strlen(c.module))});
  }
  // With the logger itself broken there is no line to read back, so the protocol is called
  // directly and its outcome taken from the FactoryCall.
  FakeControl& codeLog = fakes.Control("CodeLog");
  codeLog.creatorFault = FakeCreatorFault::NullCreator;
  const int released = codeLog.creatorReleases;
  FactoryCall call;
  EXPECT_EQ(TakeInterface<ILog>(LoadComponent("CodeLog"), LogInterfaceId, &call), nullptr);
  // The flag is what tells this from a success, because the code is 0 in both.
  EXPECT_TRUE(call.failed);
  EXPECT_EQ(call.code, 0u);
  EXPECT_EQ(codeLog.creatorReleases - released, 0);
}

// Here the factory did succeed, so the creator belongs to the caller and must be released even
// though it yields no usable interface. A failed factory is the opposite: it leaves a log line and
// nothing to release.
TEST_F(ComponentLoader, WrongCreatorIsReleasedOnceWithoutALine) {
  FakeCreatorFault faults[] = {FakeCreatorFault::WrongClass, FakeCreatorFault::WrongId,
                               FakeCreatorFault::NullInterface};
  for (FakeCreatorFault fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    FakeControl& utility = fakes.Control("Utility");
    utility.creatorFault = fault;
    int made = utility.creatorsMade, released = utility.creatorReleases;
    fakes.ClearJournal();
    EXPECT_EQ(CreateProductEx(), nullptr);
    EXPECT_EQ(CreateAuthority(), nullptr);
    // One creator for each of the two accessors. The starting values are read again for each fault
    // because the counts add up over the loop.
    EXPECT_EQ(utility.creatorsMade - made, 2);
    EXPECT_EQ(utility.creatorReleases - released, 2);
    EXPECT_EQ(utility.interfacesMade.load(), 0);
    EXPECT_TRUE(fakes.LogLines().empty());
  }
}

TEST_F(ComponentLoader, EveryCallHandsOutItsOwnReference) {
  FakeControl& dispatch = fakes.Control("Dispatch");
  ITransmit* first = CreateDispatch();
  ITransmit* second = CreateDispatch();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // Both creators are already released while the two interfaces are still held, so an interface
  // must not depend on its creator staying alive.
  EXPECT_EQ(dispatch.creatorReleases.load(), 2);
  first->Release();
  second->Release();
  EXPECT_EQ(dispatch.interfaceReleases.load(), 2);
  // The module stays loaded: a third reference still works.
  ITransmit* third = CreateDispatch();
  // Releasing the last interface must not unload the module, or this call would fail.
  ASSERT_NE(third, nullptr);
  third->Release();
}

TEST_F(ComponentLoader, AccessorsAskTheirModuleForTheirId) {
  struct Case {
    const char* module;
    // The accessors return different interface types. A lambda without captures converts to this
    // one pointer type, releases what it got and reports only whether there was anything.
    bool (*create)();
  } cases[] = {
      {"Utility",
       [] {
         auto* p = CreateProductEx();
         if (p) p->Release();
         return p != nullptr;
       }},
      {"Transmit",
       [] {
         auto* p = CreateServiceCtl();
         if (p) p->Release();
         return p != nullptr;
       }},
      {"Transmit",
       [] {
         auto* p = CreateTransmit();
         if (p) p->Release();
         return p != nullptr;
       }},
      {"Dispatch",
       [] {
         auto* p = CreateDispatch();
         if (p) p->Release();
         return p != nullptr;
       }},
      {"Utility",
       [] {
         auto* p = CreateAuthority();
         if (p) p->Release();
         return p != nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    FakeControl& control = fakes.Control(c.module);
    int before = control.interfaceReleases;
    EXPECT_TRUE(c.create());
    // The release has to be counted by the module named in the row, which shows that the interface
    // came from there. Utility and Transmit occur twice, hence the difference.
    EXPECT_EQ(control.interfaceReleases - before, 1);
  }
}

}  // namespace
