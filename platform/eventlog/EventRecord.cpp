// An event's record: encoded as a log file line, decoded from one, and printed for `sc events`.
#include "platform/eventlog/EventRecord.h"

#include <cstdio>

#include "platform/Win32.h"

namespace kv::eventlog {
namespace {

// Turns event records into tab-separated log lines and back, and into the line shown to a user.
// Each text field is escaped on the way out, so a raw tab can only be a separator and the decoder
// may split on tabs before it unescapes anything. The escapes written here and those Unescape
// accepts must change together. FormatEventLine has its own escaping, which nothing here reads
// back.
void AppendField(PlatformString* line, std::string_view field) {
  for (char c : field) {
    switch (c) {
      case '\\':
        *line += "\\\\";
        break;
      case '\t':
        *line += "\\t";
        break;
      case '\r':
        *line += "\\r";
        break;
      case '\n':
        *line += "\\n";
        break;
      case '\x1e':
        *line += "\\x1e";  // the log's record marker (EventLogFraming.h)
        break;
      default:
        line->push_back(c);
    }
  }
}

// Clears the output first; after a false return it holds whatever was decoded before the bad
// escape.
bool Unescape(std::string_view field, PlatformString* out) {
  out->clear();
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out->push_back(field[i]);
      continue;
    }
    if (++i == field.size()) return false;
    switch (field[i]) {
      case '\\':
        out->push_back('\\');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'x':
        // At a field's end substr yields fewer than two characters, so a cut-off escape fails the
        // comparison instead of reading past the end.
        if (field.substr(i + 1, 2) != "1e") return false;
        out->push_back('\x1e');
        i += 2;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool ParseNumber(const PlatformString& text, std::uint32_t* value) {
  // 4294967295 has ten digits; the limit also keeps the 64-bit sum from overflowing. 4294967296
  // passes here and is refused by the range check below.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFu) return false;
  *value = static_cast<std::uint32_t>(n);
  return true;
}

}  // namespace

PlatformString EncodeEventRecord(const EventRecord& record) {
  PlatformString line;
  AppendField(&line, record.time);
  line += '\t';
  AppendField(&line, record.source);
  // The count goes before the strings so that the decoder can check the number of fields.
  line += '\t' + Decimal(record.type) + '\t' + Decimal(record.id) + '\t' +
          Decimal(record.strings.size());
  for (const PlatformString& s : record.strings) {
    line += '\t';
    AppendField(&line, s);
  }
  line += '\t';
  AppendField(&line, record.text);
  line += '\n';
  return line;
}

bool DecodeEventRecord(std::string_view line, EventRecord* record) {
  StringList fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    PlatformString field;
    if (!Unescape(line.substr(start, tab == std::string_view::npos ? tab : tab - start), &field)) {
      return false;
    }
    fields.push_back(std::move(field));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  std::uint32_t count = 0;
  EventRecord parsed;
  // The size test must come first, as it guards the indexing. Six fields are fixed: time, source,
  // type, id, count and text; a count of 2 therefore needs exactly 8.
  if (fields.size() < 6 || !ParseNumber(fields[2], &parsed.type) ||
      !ParseNumber(fields[3], &parsed.id) || !ParseNumber(fields[4], &count) ||
      fields.size() != 6 + static_cast<std::size_t>(count)) {
    return false;
  }
  // Filled in a local record, so a refused line leaves the caller's record untouched.
  parsed.time = fields[0];
  parsed.source = fields[1];
  parsed.strings.assign(fields.begin() + 5, fields.end() - 1);
  parsed.text = fields.back();
  *record = std::move(parsed);
  return true;
}

// Compares whole values, not bits: a type of 3, error and warning together, prints as "3".
PlatformString EventTypeName(std::uint32_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return "error";
    case EVENTLOG_WARNING_TYPE:
      return "warning";
    case EVENTLOG_INFORMATION_TYPE:
      return "information";
    case EVENTLOG_AUDIT_SUCCESS:
      return "audit-success";
    case EVENTLOG_AUDIT_FAILURE:
      return "audit-failure";
    default:
      return Decimal(type);
  }
}

PlatformString FormatEventLine(const EventRecord& record) {
  std::string_view text = record.text;
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.remove_suffix(2);
  PlatformString line = "time=" + record.time + " source=" + record.source +
                        " type=" + EventTypeName(record.type) + " id=" + Decimal(record.id) +
                        " text=\"";
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters; as unsigned they pass through unchanged.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      line.push_back('\\');
      line.push_back(c);
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\t') {
      line += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      // Four characters, such as \x1f, and the terminating NUL.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      line += escaped;
    } else {
      line.push_back(c);
    }
  }
  return line + "\"\n";
}

}  // namespace kv::eventlog
