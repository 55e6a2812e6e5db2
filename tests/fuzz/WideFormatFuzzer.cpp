// The Windows-convention formatter on any format string and any argument values: it stays
// inside its buffer, always terminates it, and a smaller buffer holds exactly the start of what
// a larger one holds, with the cut reported.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/WideFormat.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

// Format characters: ASCII as it comes, the rest spread over code points that matter to UTF-8
// (two-, three- and four-byte forms, surrogates, values beyond U+10FFFF).
wchar_t WideFromByte(std::uint8_t byte) {
  static const wchar_t kHigh[] = {0xE9, 0x394, 0x20AC, 0xFFFD, 0x1F600, 0xD800, 0xDFFF, 0x110000};
  return byte < 0x80 ? wchar_t(byte) : kHigh[byte % (sizeof kHigh / sizeof kHigh[0])];
}

// Argument values drawn from fixed bytes, so two formatting runs see the same values.
class FuzzArguments : public kv::platform::FormatArguments {
 public:
  FuzzArguments(const std::vector<std::uint8_t>& bytes, const std::vector<std::wstring>& wide,
                const std::vector<std::string>& narrow)
      : bytes_(bytes), wide_(wide), narrow_(narrow) {}

  int NextInt() override { return static_cast<int>(Take(4)); }
  long long NextLongLong() override { return static_cast<long long>(Take(8)); }
  size_t NextSize() override { return static_cast<size_t>(Take(8)); }
  const void* NextPointer() override {
    return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(Take(8)));
  }
  const wchar_t* NextWideString() override {
    const std::uint64_t pick = Take(1);
    return pick == 0 || wide_.empty() ? nullptr : wide_[pick % wide_.size()].c_str();
  }
  const char* NextNarrowString() override {
    const std::uint64_t pick = Take(1);
    return pick == 0 || narrow_.empty() ? nullptr : narrow_[pick % narrow_.size()].c_str();
  }

 private:
  std::uint64_t Take(int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
      value |= std::uint64_t(at_ < bytes_.size() ? bytes_[at_++] : 0) << (8 * i);
    return value;
  }
  const std::vector<std::uint8_t>& bytes_;
  const std::vector<std::wstring>& wide_;
  const std::vector<std::string>& narrow_;
  std::size_t at_ = 0;
};

constexpr std::size_t kLarge = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t capacity = input.ConsumeIntegralInRange<std::size_t>(1, 300);
  std::wstring format;
  for (char byte : input.ConsumeRandomLengthString(512))
    format.push_back(WideFromByte(std::uint8_t(byte)));
  std::vector<std::wstring> wide(2);
  for (char byte : input.ConsumeRandomLengthString(64))
    wide[0].push_back(WideFromByte(std::uint8_t(byte)));
  std::vector<std::string> narrow{
      input.ConsumeRandomLengthString(64)};  // any bytes, valid UTF-8 or not
  const std::vector<std::uint8_t> values = input.ConsumeRemainingBytes<std::uint8_t>();

  static std::vector<wchar_t> large(kLarge);
  std::vector<wchar_t> small(capacity + 1, L'\x55AA');  // one guard character past the end
  bool largeCut = false, smallCut = false;
  FuzzArguments largeArgs(values, wide, narrow), smallArgs(values, wide, narrow);
  const std::size_t full =
      kv::platform::FormatWide(large.data(), kLarge, format.c_str(), largeArgs, &largeCut);
  const std::size_t part =
      kv::platform::FormatWide(small.data(), capacity, format.c_str(), smallArgs, &smallCut);

  FUZZ_CHECK(full < kLarge && large[full] == 0);
  FUZZ_CHECK(part < capacity && small[part] == 0);
  FUZZ_CHECK(small[capacity] == L'\x55AA');
  if (!largeCut) {
    FUZZ_CHECK(part == (full < capacity - 1 ? full : capacity - 1));
    FUZZ_CHECK(smallCut == (full > capacity - 1));
    FUZZ_CHECK(std::wstring(small.data(), part) == std::wstring(large.data(), part));
  }
  return 0;
}
