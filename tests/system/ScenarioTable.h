// The scenario table (tests/scenarios/scenarios.txt) as data: its rows, their targets and steps.
#pragma once

#include <map>
#include <string>
#include <vector>

struct ScenarioStep {
  std::string only;      // "posix", "windows", or empty for both
  std::string verb;      // the first word
  std::string argument;  // the rest of the line after one blank, with the table's defines put in
  int line = 0;          // in the table, for messages
};

struct Scenario {
  std::string name;
  std::string targets;  // "both", "posix-only: REASON" or "windows-only: REASON"
  std::vector<ScenarioStep> steps;
  std::string error;  // why the table could not be read; set on a single row named "table"
};

// The rows of the table at path, with the defines given for their $NAMEs besides the table's own;
// one row with its error when the file cannot be read whole.
std::vector<Scenario> LoadScenarios(const std::string& path,
                                    std::map<std::string, std::string> defines);
// The reason a target other than "posix" takes the row, or empty when this target runs it.
std::string NotForPosix(const Scenario& scenario);
