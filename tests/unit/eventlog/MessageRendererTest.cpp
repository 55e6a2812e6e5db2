// Rendering of a message with its insertion strings, and the text of a missing message.
#include "platform/eventlog/MessageRenderer.h"

#include <gtest/gtest.h>

namespace kv::eventlog {
namespace {

WideStringList Strings(std::initializer_list<const wchar_t*> items) {
  WideStringList list;
  for (const wchar_t* item : items) list.emplace_back(item);
  return list;
}

TEST(MessageRenderer, ReplacesNumberedMarkersOnly) {
  struct Case {
    const wchar_t* message;
    std::initializer_list<const wchar_t*> strings;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"The %1 service was installed.\r\n",
       {L"KvAgent"},
       L"The KvAgent service was installed.\r\n"},
      {L"Debug: %1\r\n", {L""}, L"Debug: \r\n"},
      {L"%1 and %1", {L"x"}, L"x and x"},
      {L"%2 then %1", {L"a", L"b"}, L"b then a"},
      // No string for the marker: it stays, as a viewer shows it.
      {L"Debug: %1\r\n", {}, L"Debug: %1\r\n"},
      {L"%1 %2", {L"only"}, L"only %2"},
      // One digit per marker; %0, a bare % and a trailing % are text.
      {L"%10", {L"one"}, L"one0"},
      {L"%0 100% %", {L"a"}, L"%0 100% %"},
      // An insertion string is not rendered again.
      {L"<%1>", {L"%1%2"}, L"<%1%2>"},
      {L"%9", {L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"8", L"nine"}, L"nine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "message: " << c.message);
    EXPECT_EQ(RenderMessage(c.message, Strings(c.strings)), c.expected);
  }
}

TEST(MessageRenderer, MissingMessageNamesEventErrorAndStrings) {
  EXPECT_EQ(MissingMessageText(L"KvAgent", 100, 2, Strings({L"KvAgent"})),
            L"The description for event id 100 from source KvAgent cannot be found (error 2). "
            L"Insertion strings: \"KvAgent\"\r\n");
  EXPECT_EQ(MissingMessageText(L"Other", 7, 1813, {}),
            L"The description for event id 7 from source Other cannot be found (error 1813).\r\n");
}

}  // namespace
}  // namespace kv::eventlog
