// POSIX host: wchar_t is UTF-32, so a wide string holds one code point per element.
#include <stdint.h>

#include "platform/posix/WideText.h"

namespace kv::platform {
namespace {

// Converts between UTF-32 and UTF-8 one code point at a time. The string functions loop over the
// sequence functions, which keep no state and write only to the caller's storage. Input that
// cannot be converted becomes this replacement character, so neither direction reports an error.
constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool IsEncodable(wchar_t ch) {
  // Unsigned, so a negative wchar_t lands above 0x10FFFF and is refused.
  const auto cp = static_cast<uint32_t>(ch);
  return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

size_t EncodeUtf8(wchar_t ch, char* out) {
  const char32_t cp = IsEncodable(ch) ? static_cast<char32_t>(ch) : kReplacement;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    // U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

size_t DecodeUtf8Sequence(const char* text, size_t size, char32_t* codePoint) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const unsigned char lead = bytes[0];
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  size_t trailing = 0;
  char32_t value = 0;
  // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall to the last branch with stray
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *codePoint = kReplacement;
    return 1;
  }
  size_t used = 1;
  for (; used <= trailing && used < size; ++used) {
    const unsigned char byte = bytes[used];
    // The offending byte is not counted: E2 82 41 returns 2 with U+FFFD, and the next call decodes
    // 41 as "A".
    if (used == 1 ? (byte < low || byte > high) : !IsContinuation(byte)) break;
    value = (value << 6) | (byte & 0x3F);
  }
  *codePoint = used == trailing + 1 ? value : kReplacement;
  return used;
}

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  char bytes[4];
  // The encoder fills bytes while the arguments are evaluated, before append reads them.
  for (wchar_t ch : text) out.append(bytes, EncodeUtf8(ch, bytes));
  return out;
}

std::wstring FromUtf8(std::string_view text) {
  std::wstring out;
  // Enough for any input, as each sequence takes at least one byte and yields one element.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    pos += DecodeUtf8Sequence(text.data() + pos, text.size() - pos, &cp);
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}

}  // namespace kv::platform
