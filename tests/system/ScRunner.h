// Runs build/bin/sc and other programs as processes for the service manager's tests.
#pragma once

#include <string>
#include <vector>

struct Outcome {
  int exitStatus = -1;
  std::string out;  // standard output and error
};

// The same with standard output and error apart.
struct SplitOutcome {
  int exitStatus = -1;
  std::string out, err;
};

// Runs a program with the test's environment and collects its standard output and error.
Outcome RunProgram(const std::vector<std::string>& command);
// With the environment given (none: the test's own).
SplitOutcome RunSplit(const std::vector<std::string>& command,
                      const std::vector<std::string>* environment = nullptr);
// Runs sc with the words.
Outcome Sc(std::vector<std::string> words);
// `sc history NAME` with each line's leading "time=T " checked (ISO-8601 UTC, milliseconds) and
// taken off, so that the reports compare as they were made.
Outcome ScHistory(const std::string& name);
bool Contains(const std::string& text, const std::string& part);
