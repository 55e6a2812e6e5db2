// A library planted under a module's name where the agent must never look (the current
// directory, a directory on PATH). Loading it is the fault, so it leaves a mark the moment it is
// loaded: one line in the file KV_PLANTED_MARKER names. It exports no factory.
#include <cstdio>
#include <cstdlib>

namespace {

struct MarkOnLoad {
  MarkOnLoad() {
    const char* marker = std::getenv("KV_PLANTED_MARKER");
    if (marker == nullptr) return;
    if (std::FILE* file = std::fopen(marker, "a")) {
      std::fputs("planted library loaded\n", file);
      std::fclose(file);
    }
  }
};

const MarkOnLoad g_markOnLoad;

}  // namespace
