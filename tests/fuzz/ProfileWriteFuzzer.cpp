// Private-profile edits on any existing file text: the value written is the value read back,
// an edit repeated changes nothing more, the other sections keep their values, and
// WritePrivateProfileStringW leaves on disk exactly the text that the pure edit computes.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/Win32.h"
#include "platform/posix/ProfileDocument.h"
#include "platform/posix/WideText.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using kv::platform::EditProfile;
using kv::platform::FindProfileValue;
using kv::platform::ListProfileKeys;
using kv::platform::ListProfileSections;

// Names and values stay within what a program would write: no line breaks, no brackets or '='
// in names, no blanks or quotes at the ends of a value (a read trims those).
std::wstring Pick(FuzzedDataProvider& input, const wchar_t* alphabet, std::size_t count,
                  std::size_t limit) {
  std::wstring text;
  for (char byte : input.ConsumeRandomLengthString(limit))
    text.push_back(alphabet[std::uint8_t(byte) % count]);
  return text;
}

const wchar_t kNameChars[] = L"abcXYZ019_.-\u00e9\u00c9\u03b4\u0394";
const wchar_t kValueChars[] = L"abcXYZ019_.-=;#[]%\u00e9\u20ac";

std::string Utf8(const std::wstring& text) { return kv::platform::ToUtf8(text); }

// One character at a time: names read from arbitrary text may hold NUL characters.
bool SameName(const std::string& a, const std::string& b) {
  const std::wstring wa = kv::platform::FromUtf8(a), wb = kv::platform::FromUtf8(b);
  if (wa.size() != wb.size()) return false;
  for (std::size_t i = 0; i < wa.size(); ++i) {
    const wchar_t ca[2] = {wa[i], 0}, cb[2] = {wb[i], 0};
    if (_wcsicmp(ca, cb) != 0) return false;
  }
  return true;
}

std::string TextOf(const kv::platform::PlatformString& text) {
  return std::string(text.data(), text.size());
}

std::size_t Count(const kv::platform::PlatformStringList& names, const std::string& name) {
  std::size_t count = 0;
  for (const auto& each : names) count += SameName(TextOf(each), name);
  return count;
}

std::string g_path;
std::wstring g_widePath;

void CheckOtherSectionsKept(const std::string& before, const std::string& after,
                            const std::string& section) {
  for (const auto& name : ListProfileSections(before)) {
    const std::string other = TextOf(name);
    if (SameName(other, section) || other.empty()) continue;
    for (const auto& key : ListProfileKeys(before, other)) {
      const auto old = FindProfileValue(before, other, TextOf(key));
      const auto now = FindProfileValue(after, other, TextOf(key));
      FUZZ_CHECK(old.has_value() == now.has_value());
      if (old) FUZZ_CHECK(*old == *now);
    }
  }
}

std::string ReadBack() {
  std::ifstream in(g_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // tmpfs when there is one: the write flushes the file and its directory on every run.
  char pattern[] = "/dev/shm/kvprofile.XXXXXX";
  char fallback[] = "/tmp/kvprofile.XXXXXX";
  const char* dir = access("/dev/shm", W_OK) == 0 ? mkdtemp(pattern) : mkdtemp(fallback);
  if (dir == nullptr) std::abort();
  g_path = std::string(dir) + "/KvConfig.ini";
  g_widePath = kv::platform::FromUtf8(g_path);
  std::atexit([] {
    std::remove(g_path.c_str());
    rmdir(g_path.substr(0, g_path.rfind('/')).c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int operation =
      input.ConsumeIntegralInRange(0, 3);  // 0, 1 set a value, 2 remove the key, 3 the section
  const std::wstring section = Pick(input, kNameChars, 16, 12);
  const std::wstring key = Pick(input, kNameChars, 16, 12);
  const std::wstring value = Pick(input, kValueChars, 20, 24);
  const std::string before = input.ConsumeRemainingBytesAsString();
  if (section.empty()) return 0;  // an empty section name is no section a program writes

  const std::string sectionText = Utf8(section), keyText = Utf8(key), valueText = Utf8(value);
  const bool setting = operation <= 1;
  std::optional<std::string_view> keyArg, valueArg;
  if (operation <= 2) keyArg = keyText;
  if (setting) valueArg = valueText;
  const std::string after = TextOf(EditProfile(before, sectionText, keyArg, valueArg));

  if (setting) {
    const auto found = FindProfileValue(after, sectionText, keyText);
    FUZZ_CHECK(found.has_value() && TextOf(*found) == valueText);
    FUZZ_CHECK(TextOf(EditProfile(after, sectionText, keyArg, valueArg)) == after);
  } else if (operation == 2) {
    if (Count(ListProfileKeys(before, sectionText), keyText) <= 1) {
      FUZZ_CHECK(!FindProfileValue(after, sectionText, keyText).has_value());
    }
  } else if (Count(ListProfileSections(before), sectionText) <= 1) {
    FUZZ_CHECK(Count(ListProfileSections(after), sectionText) == 0);
  }
  CheckOtherSectionsKept(before, after, sectionText);

  // The same edit through the API on an existing file.
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out << before;
  }
  const BOOL written =
      WritePrivateProfileStringW(section.c_str(), operation <= 2 ? key.c_str() : nullptr,
                                 setting ? value.c_str() : nullptr, g_widePath.c_str());
  FUZZ_CHECK(written == TRUE);
  FUZZ_CHECK(ReadBack() == after);
  if (setting) {
    wchar_t read[64] = {};
    const DWORD length =
        GetPrivateProfileStringW(section.c_str(), key.c_str(), L"-", read, 64, g_widePath.c_str());
    FUZZ_CHECK(std::wstring(read, length) == value);
  }
  return 0;
}
