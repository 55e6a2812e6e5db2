// The command-line comparison: _wcsicmp and _wcsnicmp as an ordering (antisymmetric,
// transitive, blind to ASCII case, prefix-consistent), and Service::ParseStandardArgs on any
// line with a fake IService: an action runs exactly when the whole line is one of the five
// options apart from letter case, and the exit code is that action's result.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/Service.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

int Sign(int value) { return (value > 0) - (value < 0); }

// Letters of the options in both cases, their neighbours, and code points whose lower case
// form is ASCII or that other runtimes fold specially (dotted capital I, Kelvin sign, long s).
wchar_t WideFromByte(std::uint8_t byte) {
  static const wchar_t kChars[] =
      L"-viustarpoVIUSTARPO _@[`{ \t\u0130\u0131\u212a\u017f\u00c9\u00e9\u0394\u03b4";
  constexpr std::size_t kCount = sizeof kChars / sizeof kChars[0] - 1;
  if (byte < 0x80) return wchar_t(byte == 0 ? 1 : byte);
  return kChars[byte % kCount];
}

std::wstring Wide(const std::string& bytes) {
  std::wstring text;
  for (char byte : bytes) text.push_back(WideFromByte(std::uint8_t(byte)));
  return text;
}

std::wstring FlipAsciiCase(std::wstring text) {
  for (wchar_t& ch : text) {
    if (ch >= L'a' && ch <= L'z')
      ch = wchar_t(ch - 32);
    else if (ch >= L'A' && ch <= L'Z')
      ch = wchar_t(ch + 32);
  }
  return text;
}

void CheckComparison(const std::wstring& a, const std::wstring& b, const std::wstring& c,
                     std::size_t count) {
  const int ab = Sign(_wcsicmp(a.c_str(), b.c_str()));
  const int bc = Sign(_wcsicmp(b.c_str(), c.c_str()));
  const int ac = Sign(_wcsicmp(a.c_str(), c.c_str()));
  FUZZ_CHECK(ab == -Sign(_wcsicmp(b.c_str(), a.c_str())));
  FUZZ_CHECK(_wcsicmp(a.c_str(), a.c_str()) == 0);
  FUZZ_CHECK(_wcsicmp(a.c_str(), FlipAsciiCase(a).c_str()) == 0);
  if (ab == bc) FUZZ_CHECK(ac == ab);
  // Equal strings fold to equal lengths: case never adds or drops a character.
  if (ab == 0) FUZZ_CHECK(a.size() == b.size());
  // The bounded compare is the full one on the first count characters.
  const std::wstring headA = a.substr(0, count), headB = b.substr(0, count);
  FUZZ_CHECK(Sign(_wcsnicmp(a.c_str(), b.c_str(), count)) ==
             Sign(_wcsicmp(headA.c_str(), headB.c_str())));
  FUZZ_CHECK(Sign(_wcsnicmp(a.c_str(), b.c_str(), a.size() + b.size() + 1)) == ab);
}

// Counts its calls and answers with the results the input chose; Install always succeeds, so a
// run never writes the install marker beside the fuzzer.
class FakeService : public IService {
 public:
  void Release() override { ++releases; }
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  ResultCode IsInstalled(const wchar_t*) override { return Answer(); }
  void Reserved5() override {}
  ResultCode Install(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) override {
    ++calls;
    return 0;
  }
  ResultCode Uninstall(const wchar_t*) override { return Answer(); }
  ResultCode Start(const wchar_t*) override { return Answer(); }
  ResultCode Stop(const wchar_t*) override { return Answer(); }
  ResultCode OpenEventLog(const wchar_t*) override { return Answer(); }
  void ReportEvent(std::uint32_t, std::uint32_t, const wchar_t*, std::uint32_t,
                   std::uint32_t) override {}

  ResultCode Answer() {
    ++calls;
    return result;
  }
  ResultCode result = 0;
  int calls = 0;
  int releases = 0;
};

void CheckParse(const std::wstring& line, ResultCode result) {
  static const wchar_t* const kOptions[] = {L"-v", L"-i", L"-u", L"-start", L"-stop"};
  bool isOption = false;
  for (const wchar_t* option : kOptions) isOption = isOption || _wcsicmp(line.c_str(), option) == 0;

  const std::wstring copy = line;
  FakeService fake;
  fake.result = result;
  std::uint32_t runFlag = 0;
  {
    Service service;
    service.pServiceCtl = &fake;
    runFlag = service.ParseStandardArgs(line.c_str());
    FUZZ_CHECK(runFlag == (isOption ? 1u : 0u));
    // -i and -u succeed when the service is missing: the install (which never fails here) or
    // the nothing-to-remove path; everything else ends with the fake's own answer.
    const bool installOrRemove =
        _wcsicmp(line.c_str(), L"-i") == 0 || _wcsicmp(line.c_str(), L"-u") == 0;
    FUZZ_CHECK(service.status.dwWin32ExitCode ==
               (installOrRemove && IsFailure(result) ? ResultCode(0) : result));
  }
  FUZZ_CHECK(fake.calls >= 1 && fake.releases == 1);
  FUZZ_CHECK(line == copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const ResultCode result = input.ConsumeIntegral<std::uint32_t>();
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 16);
  const std::wstring a = Wide(input.ConsumeRandomLengthString(300));
  const std::wstring b = Wide(input.ConsumeRandomLengthString(16));
  const std::wstring c = Wide(input.ConsumeRemainingBytesAsString());
  CheckComparison(a, b, c, count);
  CheckParse(a, result);
  return 0;
}
