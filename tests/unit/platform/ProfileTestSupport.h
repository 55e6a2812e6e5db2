// Shared by the profile tests: a private temporary directory and whole-file reads and writes.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kv::test {

class TempDirectory {
 public:
  TempDirectory() {
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kvprofile.XXXXXX";
    // mkdtemp replaces the X characters in pattern itself, so pattern holds the real name
    // afterwards. On failure the path is empty.
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDirectory() {
    // An empty path means that nothing was created, so nothing may be removed. The chmod comes
    // first because a test can leave a directory at 0555, from which rm could not delete entries.
    if (!path_.empty())
      system(("chmod -R u+rwx '" + path_ + "' && rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

  // The names in the directory, "." and ".." left out.
  std::vector<std::string> Entries(const std::string& sub = "") const {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, the same as an empty one.
    if (DIR* dir = opendir((path_ + sub).c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    return names;
  }

 private:
  std::string path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so the file is flushed and closed when the statement ends.
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::wstring Wide(const std::string& utf8) {
  std::wstring wide;
  for (unsigned char ch : utf8) wide.push_back(static_cast<wchar_t>(ch));  // ASCII paths only
  return wide;
}

}  // namespace kv::test
