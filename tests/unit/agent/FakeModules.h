// Points the component loader at a directory holding only the fake modules a test chooses, and
// gathers what every fake module sees into one journal, in call order.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/FakeControl.h"

class FakeModules {
 public:
  FakeModules();
  ~FakeModules();

  // Only these modules can be loaded from now on; variant is "good" or "noexport", and a name
  // such as "noexport/Transmit" picks its own.
  void Use(std::initializer_list<const char*> modules, const char* variant = "good");
  // The control block of a good fake module, loading it if needed.
  FakeControl& Control(const char* module);
  // Every entry since the last Reset, "Module: call".
  std::vector<std::wstring> Journal() const;
  // Entries of one module only, without the "Module: " prefix.
  std::vector<std::wstring> Journal(const char* module) const;
  // Log lines written through the fake logger, as rendered.
  std::vector<std::wstring> LogLines() const;
  void ClearJournal();
  // Called with every entry, on the thread of the call, as it is made; set it before the calls
  // to watch begin and leave it until the modules are done (the destructor clears it).
  using Watcher = std::function<void(const std::wstring& entry)>;
  void Watch(Watcher watcher);

  // Every entry is stamped on this clock when the module makes it.
  using Clock = std::chrono::steady_clock;
  // When the nth (from 1) entry equal to entry was made; none if there are fewer.
  std::optional<Clock::time_point> TimeOf(const std::wstring& entry, int nth = 1) const;
  int Count(const std::wstring& entry) const;

 private:
  std::string directory_;
};
