// Points the component loader at a directory holding only the fake modules a test chooses, and
// gathers what every fake module sees into one journal, in call order.
#pragma once

#include <initializer_list>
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

 private:
  std::string directory_;
};
