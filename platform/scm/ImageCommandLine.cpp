// Splitting a service's image path into program and arguments.
#include "platform/scm/ImageCommandLine.h"

namespace kv::scm {

// Walks the command line once, gathering characters into the current argument and closing it at an
// unquoted blank or at the end.
std::vector<std::string> SplitImageCommandLine(const std::string& commandLine) {
  std::vector<std::string> arguments;
  std::string current;
  bool inQuotes = false;
  bool pending = false;
  for (char c : commandLine) {
    if (c == '"') {
      inQuotes = !inQuotes;
      // Makes a pair of quotes with nothing between them count as an empty argument.
      pending = true;
    } else if ((c == ' ' || c == '\t') && !inQuotes) {
      if (pending) arguments.push_back(current);
      current.clear();
      pending = false;
    } else {
      current += c;
      pending = true;
    }
  }
  if (pending) arguments.push_back(current);
  return arguments;
}

}  // namespace kv::scm
