// Reads tests/scenarios/scenarios.txt into rows of steps for the POSIX runner.
#include "tests/system/ScenarioTable.h"

#include <fstream>

namespace {

// Reads the table in one pass, where the start of each trimmed line decides whether it is a
// define, a new scenario, the targets of the latest scenario or a step of it. A step's argument is
// filled in as it is parsed, so a define counts only for the lines after it. An error replaces all
// rows with a single one that carries the reason.
std::string Trimmed(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t");
  std::size_t end = text.find_last_not_of(" \t\r");
  return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

std::string WithDefines(std::string text, const std::map<std::string, std::string>& defines) {
  for (const auto& [name, value] : defines) {
    const std::string key = "$" + name;
    // The search resumes at the start of the inserted value, so a value must not contain its own
    // $NAME. Names are taken in map order, so with A and AB defined, $AB becomes the value of A
    // followed by B.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
      text.replace(at, key.size(), value);
  }
  return text;
}

// "[posix: | windows: ]VERB[ ARGUMENT]", the argument kept as written after one blank.
ScenarioStep ParseStep(std::string text, int line,
                       const std::map<std::string, std::string>& defines) {
  ScenarioStep step;
  step.line = line;
  for (const char* only : {"posix", "windows"}) {
    const std::string prefix = std::string(only) + ": ";
    if (text.rfind(prefix, 0) == 0) {
      step.only = only;
      text = text.substr(prefix.size());
    }
  }
  std::size_t blank = text.find(' ');
  step.verb = text.substr(0, blank);
  if (blank != std::string::npos) step.argument = WithDefines(text.substr(blank + 1), defines);
  return step;
}

Scenario Unreadable(const std::string& why) {
  Scenario table;
  table.name = "table";
  table.targets = "both";
  table.error = why;
  return table;
}

}  // namespace

std::vector<Scenario> LoadScenarios(const std::string& path,
                                    std::map<std::string, std::string> defines) {
  std::ifstream in(path);
  if (!in) return {Unreadable("cannot open " + path)};
  std::vector<Scenario> rows;
  int number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    std::string text = Trimmed(raw);
    if (text.empty() || text[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(number);
    if (text.rfind("define ", 0) == 0) {
      std::string rest = text.substr(7);
      std::size_t blank = rest.find(' ');
      if (blank == std::string::npos) return {Unreadable(where + ": define NAME VALUE")};
      // The value runs to the end of the line, blanks included, and replaces an earlier define or
      // one from the caller.
      defines[rest.substr(0, blank)] = rest.substr(blank + 1);
    } else if (text.rfind("scenario ", 0) == 0) {
      rows.push_back(Scenario{});
      rows.back().name = text.substr(9);
    } else if (rows.empty()) {
      return {Unreadable(where + ": a step before the first scenario")};
    } else if (text.rfind("targets ", 0) == 0) {
      rows.back().targets = text.substr(8);
    } else {
      rows.back().steps.push_back(ParseStep(text, number, defines));
    }
  }
  // Checked after the whole file is read, because the targets line may stand anywhere in its row.
  // A row without one has empty targets and is refused.
  for (const Scenario& row : rows) {
    const std::string& t = row.targets;
    if (t != "both" && t.rfind("posix-only: ", 0) != 0 && t.rfind("windows-only: ", 0) != 0)
      return {Unreadable(row.name + ": targets must be both, posix-only: REASON or "
                                    "windows-only: REASON")};
  }
  return rows;
}

std::string NotForPosix(const Scenario& scenario) {
  const std::string prefix = "windows-only: ";
  // An empty result is unambiguous: trimming removes the blank after a bare "windows-only:", so
  // the check in LoadScenarios refuses a row without a reason.
  return scenario.targets.rfind(prefix, 0) == 0 ? scenario.targets.substr(prefix.size()) : "";
}
