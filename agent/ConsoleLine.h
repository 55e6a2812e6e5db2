// One line on standard error for whoever ran the agent from a console: what the run did and its
// code. A run of the service manager's has no standard error and no parent console, so it
// writes nothing; neither does a run whose line cannot be written.
#pragma once

#include "framework/ResultCode.h"

// What a command-line action did, as the console line tells it.
enum class ActionOutcome {
  Found,             // -v: the service is registered
  NotFound,          // -v: it is not (or the manager could not tell)
  Installed,         // -i
  AlreadyInstalled,  // -i: registered already, nothing changed
  InstallFailed,     // -i: the code went to the install marker
  Removed,           // -u
  NothingToRemove,   // -u: not registered
  RemoveFailed,      // -u
  Started,           // -start: running
  NothingToStart,    // -start: not registered
  StartFailed,       // -start
  Stopped,           // -stop: stopped
  NothingToStop,     // -stop: not registered
  StopFailed,        // -stop
  NoServiceControl,  // no action was possible: Transmit gave no service-control interface
};

void WriteActionLine(const wchar_t* commandLine, ActionOutcome outcome, ResultCode code);
// For a run that handed itself to the dispatcher, which failed: the service's entry was started
// by hand. Names the version and the options.
void WriteServiceEntryLine(const wchar_t* commandLine, ResultCode code);
