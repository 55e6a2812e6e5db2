// Profile text as a list of classified lines; edits splice bytes and never re-render a line.
#include "platform/posix/ProfileDocument.h"

#include <locale.h>
#include <wctype.h>

#include "platform/Win32.h"
#include "platform/posix/WideText.h"

namespace kv::platform {
namespace {

// Splits a profile text into lines that carry byte offsets and a kind, then answers lookups and
// edits from that list. Lookups and edits first drop a leading byte-order mark, parse the body,
// find the section header and then search up to the next header. Edits use the offsets to cut or
// insert bytes in a new string, and the mark is put back in front. Nothing is kept between calls,
// so each call parses its text again. The lines hold views and offsets into that text, which must
// outlive them.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

enum class LineKind { Blank, Comment, Section, Key, Other };

struct Line {
  size_t begin = 0;       // first byte of the line
  size_t contentEnd = 0;  // where the line ending starts
  size_t end = 0;         // one past the line ending
  LineKind kind = LineKind::Other;
  std::string_view name;  // section or key name, trimmed
  // Stays 0 unless the kind is Key, so check the kind before using it. A key with nothing after
  // '=' has it equal to contentEnd, an empty value.
  size_t valueBegin = 0;  // key lines: first byte after '=' and the blanks after it
};

using LineList = std::vector<struct Line, MallocAllocator<struct Line>>;

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Section and key names match as the Windows profile functions match them: without regard to
// case beyond ASCII too (unlike the C runtime's compare), whatever this process's locale is.
wint_t FoldName(char32_t ch) {
  if (ch >= U'A' && ch <= U'Z') return static_cast<wint_t>(ch + (U'a' - U'A'));
  if (ch < 0x80) return static_cast<wint_t>(ch);
  // Created on first use and kept for the life of the process. If it cannot be created, characters
  // beyond ASCII match only when identical.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 != static_cast<locale_t>(0) ? towlower_l(static_cast<wint_t>(ch), utf8)
                                          : static_cast<wint_t>(ch);
}

// Compares one character at a time, so that matching allocates nothing.
bool NamesMatch(std::string_view a, std::string_view b) {
  a = Trim(a);
  b = Trim(b);
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = 0, cb = 0;
    i += DecodeUtf8Sequence(a.data() + i, a.size() - i, &ca);
    j += DecodeUtf8Sequence(b.data() + j, b.size() - j, &cb);
    if (FoldName(ca) != FoldName(cb)) return false;
  }
  // Both names must be used up, otherwise "ab" would match "abc".
  return i == a.size() && j == b.size();
}

// The order of the tests decides: ";a=b" is a comment and "[a=b" a section, though both contain
// '='. Text with none of these marks keeps the default kind Other, which lookups pass over and
// edits leave in place.
void Classify(std::string_view text, Line& line) {
  const std::string_view content = text.substr(line.begin, line.contentEnd - line.begin);
  const std::string_view trimmed = Trim(content);
  if (trimmed.empty()) {
    line.kind = LineKind::Blank;
  } else if (trimmed.front() == ';' || trimmed.front() == '#') {
    line.kind = LineKind::Comment;
  } else if (trimmed.front() == '[') {
    line.kind = LineKind::Section;
    // Text after the first ']' is ignored. Without a ']', find gives npos, and npos - 1 is still a
    // length that substr cuts to the rest of the line, so "[abc" is named "abc".
    line.name = Trim(trimmed.substr(1, trimmed.find(']') - 1));
  } else if (const size_t equals = content.find('='); equals != std::string_view::npos) {
    line.kind = LineKind::Key;
    line.name = Trim(content.substr(0, equals));
    size_t value = line.begin + equals + 1;
    while (value < line.contentEnd && IsBlank(text[value])) ++value;
    line.valueBegin = value;
  }
}

// A line ends at CR LF, at LF or at a CR alone, as Windows reads profile files.
LineList ParseLines(std::string_view text) {
  LineList lines;
  size_t pos = 0;
  while (pos < text.size()) {
    Line line;
    line.begin = pos;
    const size_t ending = text.find_first_of("\r\n", pos);
    line.contentEnd = ending == std::string_view::npos ? text.size() : ending;
    line.end = ending == std::string_view::npos ? text.size() : ending + 1;
    // CR LF counts as one ending. In "a\r\nb" the CR is at 1, so contentEnd is 1 and end moves
    // from 2 to 3; otherwise the LF would become a blank line of its own.
    if (ending != std::string_view::npos && text[ending] == '\r' && ending + 1 < text.size() &&
        text[ending + 1] == '\n') {
      ++line.end;
    }
    Classify(text, line);
    lines.push_back(line);
    pos = line.end;
  }
  return lines;
}

// New lines end as the text's first line does; CR LF when it has none.
std::string_view LineEnding(std::string_view text) {
  const size_t ending = text.find_first_of("\r\n");
  if (ending == std::string_view::npos) return "\r\n";
  if (text[ending] == '\n') return "\n";
  return ending + 1 < text.size() && text[ending + 1] == '\n' ? "\r\n" : "\r";
}

// The body is the text without its byte-order mark, which no edit touches.
std::string_view Body(std::string_view text) {
  return text.substr(0, kByteOrderMark.size()) == kByteOrderMark
             ? text.substr(kByteOrderMark.size())
             : text;
}

// Returns lines.size() when no header matches; callers must test for that before using the index.
size_t FindSection(const LineList& lines, std::string_view section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == LineKind::Section && NamesMatch(lines[i].name, section)) return i;
  }
  return lines.size();
}

// Index of the next header, or lines.size() for the last section. Blank and comment lines before
// the next header therefore belong to this section and go when it is removed.
size_t SectionEnd(const LineList& lines, size_t header) {
  size_t i = header + 1;
  while (i < lines.size() && lines[i].kind != LineKind::Section) ++i;
  return i;
}

// Searches strictly between header and end, and returns end, not lines.size(), when the key is
// missing.
size_t FindKey(const LineList& lines, size_t header, size_t end, std::string_view key) {
  for (size_t i = header + 1; i < end; ++i) {
    if (lines[i].kind == LineKind::Key && NamesMatch(lines[i].name, key)) return i;
  }
  return end;
}

// Replaces the bytes [begin, end) with insert; needs begin <= end <= text.size(). Equal offsets
// make it a pure insertion.
PlatformString Splice(std::string_view text, size_t begin, size_t end, std::string_view insert) {
  PlatformString result;
  result.reserve(text.size() - (end - begin) + insert.size());
  result.append(text.substr(0, begin)).append(insert).append(text.substr(end));
  return result;
}

PlatformString EditBody(std::string_view body, std::string_view eol, std::string_view section,
                        std::optional<std::string_view> key,
                        std::optional<std::string_view> value) {
  const LineList lines = ParseLines(body);
  const size_t header = FindSection(lines, section);
  // Without a key, value is not looked at.
  if (!key) {
    if (header == lines.size()) return PlatformString(body);
    const size_t end = SectionEnd(lines, header);
    return Splice(body, lines[header].begin, end < lines.size() ? lines[end].begin : body.size(),
                  "");
  }
  const PlatformString entry = PlatformString(*key).append("=").append(value.value_or(""));
  if (header == lines.size()) {
    if (!value) return PlatformString(body);
    // An unfinished last line is ended first, so that the new header does not run on from it. An
    // empty body gets no blank line in front.
    PlatformString result(body);
    // A CR alone ends a line too.
    if (!result.empty() && result.back() != '\n' && result.back() != '\r') result.append(eol);
    result.append("[").append(section).append("]").append(eol).append(entry).append(eol);
    return result;
  }
  const size_t end = SectionEnd(lines, header);
  const size_t found = FindKey(lines, header, end, *key);
  if (found != end) {
    const Line& line = lines[found];
    if (!value) return Splice(body, line.begin, line.end, "");
    // Spelling and blanks up to the value stay, trailing blanks go. "Size = 10 \r\n" has
    // valueBegin 7 and contentEnd 10, so writing 20 gives "Size = 20\r\n".
    return Splice(body, line.valueBegin, line.contentEnd, *value);
  }
  if (!value) return PlatformString(body);
  // A section without keys takes the new one right below its header. In "[a]\nx=1\n\n[b]\n" the
  // anchor is "x=1", which ends at 8, so the new key goes in before the blank line.
  size_t after = header;
  for (size_t i = header + 1; i < end; ++i) {
    if (lines[i].kind == LineKind::Key) after = i;
  }
  const Line& anchor = lines[after];
  // The body cannot be empty here, since a header was found in it. The ending then goes before the
  // entry, and the text still ends without one.
  if (anchor.end == body.size() && body.back() != '\n' && body.back() != '\r') {
    // The last line, without a line ending.
    return Splice(body, anchor.end, anchor.end, PlatformString(eol).append(entry));
  }
  return Splice(body, anchor.end, anchor.end, PlatformString(entry).append(eol));
}

PlatformString Unquote(std::string_view value) {
  value = Trim(value);
  // The size test keeps a lone quote as it is. Only the outer pair goes and blanks inside it stay,
  // so "' a '" gives " a ".
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return PlatformString(value);
}

}  // namespace

PlatformString EditProfile(std::string_view text, std::string_view section,
                           std::optional<std::string_view> key,
                           std::optional<std::string_view> value) {
  const std::string_view body = Body(text);
  // Empty, or the three bytes of the mark.
  const std::string_view mark = text.substr(0, text.size() - body.size());
  return PlatformString(mark).append(EditBody(body, LineEnding(body), section, key, value));
}

std::optional<PlatformString> FindProfileValue(std::string_view text, std::string_view section,
                                               std::string_view key) {
  const std::string_view body = Body(text);
  const LineList lines = ParseLines(body);
  const size_t header = FindSection(lines, section);
  if (header == lines.size()) return std::nullopt;
  const size_t end = SectionEnd(lines, header);
  const size_t found = FindKey(lines, header, end, key);
  if (found == end) return std::nullopt;
  const Line& line = lines[found];
  return Unquote(body.substr(line.valueBegin, line.contentEnd - line.valueBegin));
}

PlatformStringList ListProfileSections(std::string_view text) {
  PlatformStringList names;
  for (const Line& line : ParseLines(Body(text))) {
    // A section name that occurs twice is listed twice, though lookups reach only the first.
    if (line.kind == LineKind::Section) names.emplace_back(line.name);
  }
  return names;
}

PlatformStringList ListProfileKeys(std::string_view text, std::string_view section) {
  const LineList lines = ParseLines(Body(text));
  PlatformStringList names;
  const size_t header = FindSection(lines, section);
  if (header == lines.size()) return names;
  const size_t end = SectionEnd(lines, header);
  for (size_t i = header + 1; i < end; ++i) {
    if (lines[i].kind == LineKind::Key) names.emplace_back(lines[i].name);
  }
  return names;
}

}  // namespace kv::platform
