// The few host services the worker and the relay client need: being told to stop (and, on POSIX,
// to toggle the worker's task), setting an environment variable for the IPC code, and room for
// many connections.
#pragma once

namespace kv::tools {

enum class Signal {
  Stop,     // POSIX SIGINT/SIGTERM; Windows Ctrl+C, Ctrl+Break or the console closing
  TaskOn,   // POSIX SIGUSR1 (Windows has no such signal)
  TaskOff,  // POSIX SIGUSR2
};

// Call first in main, before any thread starts: from then on the signals above wait for
// WaitForSignal instead of ending the process.
void CatchSignals();
// Waits up to timeoutMs (negative: without limit) for one signal; false when none came.
bool WaitForSignal(int timeoutMs, Signal* signal);
void SetEnvironment(const char* name, const char* value);
// As many connections as the host lets this process hold (POSIX: the descriptor limit raised to
// its hard limit; Windows has no such limit).
void AllowManyConnections();

}  // namespace kv::tools
