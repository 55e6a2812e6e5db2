// The start every tool's main shares: --help and --version, and the usage after a mistake.
#pragma once

namespace kv::tools {

struct Tool {
  const char* name;  // as typed: "kvcode"
  // The synopsis, one form a line, each starting with the name; a line that starts with a blank
  // goes on the form above, aligned as it is under "usage: NAME ".
  const char* usage;
  const char* about;  // what --help adds: what the tool does, its options and exit status
};

// When the first argument is --help, -h or /? (the synopsis and the about text on standard
// output) or --version (the name and the project's version), answers it and returns 0; else
// returns -1 and the tool goes on.
int AnswerHelpOrVersion(const Tool& tool, int argc, char** argv);
int AnswerHelpOrVersion(const Tool& tool, int argc, wchar_t** argv);
// A wrong command line: "NAME: PROBLEM" when there is a problem to name, then the synopsis, on
// standard error. Returns 2, the tools' status for a command line they cannot use.
int UsageError(const Tool& tool, const char* problem = nullptr);

}  // namespace kv::tools
