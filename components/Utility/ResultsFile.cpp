// Appending a reported code's line to the results file.
#include "components/Utility/ResultsFile.h"

#include <chrono>
#include <cstdio>

#include "components/module/LogLocation.h"

namespace kv::utility {
namespace {

// Turns a result code into one timestamped line and appends it to the results file.
// AppendResultLine gets the path, has ResultLine format the text with the UTC fields from
// CivilFromSeconds, and hands the whole line to AppendToFile in a single call.
struct CivilTime {
  long long year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date (the era arithmetic of H. Hinnant's
// civil_from_days), so no host time function is needed for UTC.
CivilTime CivilFromSeconds(long long seconds) {
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a step back: -1 gives day 0 and rest
  // -1, corrected to day -1 and 86399, which is 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Moves day 0 to 0000-03-01, so that a leap day falls at the end of the counted year.
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long dayOfEra = days - era * 146097;
  long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March: dayOfYear 306 gives index 10, hence day 1 of month 1, and January and
  // February then belong to the next calendar year.
  long long monthIndex = (5 * dayOfYear + 2) / 153;
  unsigned day = static_cast<unsigned>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  unsigned month = static_cast<unsigned>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year,
          month,
          day,
          static_cast<unsigned>(rest / 3600),
          static_cast<unsigned>(rest / 60 % 60),
          static_cast<unsigned>(rest % 60)};
}

}  // namespace

std::string ResultLine(ResultCode code) {
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  CivilTime t = CivilFromSeconds(seconds);
  char line[96];
  int length = std::snprintf(line, sizeof line, "%04lld-%02u-%02uT%02u:%02u:%02uZ code=0x%x (%u)\n",
                             t.year, t.month, t.day, t.hour, t.minute, t.second,
                             static_cast<unsigned>(code), static_cast<unsigned>(code));
  // With a four-digit year the line has at most 50 characters, so length stays within the buffer.
  return std::string(line, length > 0 ? static_cast<size_t>(length) : 0);
}

bool AppendResultLine(ResultCode code) {
  std::wstring path = kv::components::LogFilePath(L".results");
  if (path.empty()) return false;
  std::string line = ResultLine(code);
  AppendOutcome outcome = AppendToFile(path, line.data(), line.size(), kResultsFileCap);
  if (outcome == AppendOutcome::Full && MoveReplacing(path, path + L".1"))
    outcome = AppendToFile(path, line.data(), line.size(), kResultsFileCap);
  return outcome == AppendOutcome::Written;
}

}  // namespace kv::utility
