// The fakes' directory for the component loader, and the journal of what they saw.
#include "tests/unit/agent/FakeModules.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/Win32.h"

namespace {

std::mutex g_journalLock;
std::vector<std::wstring> g_journal;
std::vector<FakeModules::Clock::time_point> g_times;
FakeModules::Watcher g_watcher;

void Record(const wchar_t* entry) {
  {
    std::lock_guard<std::mutex> hold(g_journalLock);
    g_journal.emplace_back(entry);
    g_times.push_back(FakeModules::Clock::now());
  }
  // Set only while no module calls: read without the lock.
  if (g_watcher) g_watcher(entry);
}

std::string FakePath(const char* variant, const char* module) {
  return std::string(KV_FAKES_DIR) + "/" + variant + "/" + module + ".dll";
}

const char* const kModules[] = {KV_MODULE_NAMES};

std::vector<std::wstring> Strip(const std::vector<std::wstring>& entries,
                                const std::wstring& prefix) {
  std::vector<std::wstring> out;
  for (const auto& entry : entries) {
    if (entry.compare(0, prefix.size(), prefix) == 0) out.push_back(entry.substr(prefix.size()));
  }
  return out;
}

}  // namespace

FakeModules::FakeModules() {
  char pattern[] = "/tmp/kvfakes.XXXXXX";
  directory_ = mkdtemp(pattern);
  for (const char* module : kModules) {
    FakeControl& control = Control(module);
    control.journal = nullptr;
    control.factoryResult = 0;
    control.creatorDespiteResult = false;
    control.creatorFault = FakeCreatorFault::None;
    control.factoryLastError = 0;
    control.isInstalled = control.install = control.uninstall = control.start = control.stop =
        control.openEventLog = control.reportResult = control.openProcessByName = control.open =
            control.close = control.send = 0;
    control.creatorsMade = control.creatorReleases = control.interfacesMade =
        control.interfaceReleases = 0;
    control.lastSentSize = 0;
    control.sendDelayMs = 0;
    control.closeDelayMs = 0;
    control.scribbleReply = false;
    control.lookupsBeforeFound = 0;
    control.lookups = 0;
    control.holdSends = false;
    control.sendsHeld = 0;
    control.holdCommandAt = FakeStep::None;
    control.commandsHeld = 0;
    control.journal = Record;
  }
  ClearJournal();
  Use({KV_MODULE_NAMES});
}

FakeModules::~FakeModules() {
  g_watcher = nullptr;
  SetDllDirectoryW(nullptr);
  std::filesystem::remove_all(directory_);
  for (const char* module : kModules) Control(module).journal = nullptr;
}

void FakeModules::Use(std::initializer_list<const char*> modules, const char* variant) {
  // Emptying the directory first makes each call replace the earlier choice instead of adding to
  // it.
  for (const auto& entry : std::filesystem::directory_iterator(directory_))
    std::filesystem::remove(entry);
  for (std::string module : modules) {
    std::string from = variant;
    // A prefix overrides the variant for one name: "noexport/Transmit" splits into "noexport" and
    // "Transmit", and Transmit.dll then links to the file in the noexport directory. A plain
    // "CodeLog" keeps the variant passed in.
    if (auto slash = module.find('/'); slash != std::string::npos) {
      from = module.substr(0, slash);
      module = module.substr(slash + 1);
    }
    std::filesystem::create_symlink(FakePath(from.c_str(), module.c_str()),
                                    directory_ + "/" + module + ".dll");
  }
  std::wstring wide(directory_.begin(), directory_.end());
  SetDllDirectoryW(wide.c_str());
}

FakeControl& FakeModules::Control(const char* module) {
  // Loads by full path, so a block can be set even for a module that Use left out. The handle is
  // never freed, which keeps the returned reference valid. There is no null to return on failure,
  // hence the abort.
  HMODULE handle = LoadLibraryA(FakePath("good", module).c_str());
  if (handle == nullptr) std::abort();
  auto control = reinterpret_cast<FakeControlFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(handle, "KvFakeControl")));
  if (control == nullptr) std::abort();
  return *control();
}

std::vector<std::wstring> FakeModules::Journal() const {
  std::lock_guard<std::mutex> hold(g_journalLock);
  // Returns a copy made under the lock, so a caller can walk it while modules go on recording.
  return g_journal;
}

std::vector<std::wstring> FakeModules::Journal(const char* module) const {
  return Strip(Journal(),
               std::wstring(module, module + std::char_traits<char>::length(module)) + L": ");
}

std::vector<std::wstring> FakeModules::LogLines() const {
  // Two prefixes come off in turn: "CodeLog: Write(1, 0x6000) text" becomes "Write(1, 0x6000)
  // text", then "text". Log writes with other arguments don't appear here.
  return Strip(Journal("CodeLog"), L"Write(1, 0x6000) ");
}

void FakeModules::Watch(Watcher watcher) { g_watcher = std::move(watcher); }

void FakeModules::ClearJournal() {
  std::lock_guard<std::mutex> hold(g_journalLock);
  g_journal.clear();
  g_times.clear();
}

std::optional<FakeModules::Clock::time_point> FakeModules::TimeOf(const std::wstring& entry,
                                                                  int nth) const {
  std::lock_guard<std::mutex> hold(g_journalLock);
  for (size_t i = 0; i < g_journal.size(); ++i) {
    // The count goes down only on a match, because the second operand isn't evaluated otherwise.
    // With nth 2 the first match leaves 1 and the second reaches 0, which gives its time.
    if (g_journal[i] == entry && --nth == 0) return g_times[i];
  }
  return std::nullopt;
}

int FakeModules::Count(const std::wstring& entry) const {
  std::lock_guard<std::mutex> hold(g_journalLock);
  return static_cast<int>(std::count(g_journal.begin(), g_journal.end(), entry));
}
