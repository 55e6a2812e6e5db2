// The service monitor: one detached process per running service. It launches the service's
// image with the control channel in its environment, relays controls to it one at a time,
// keeps its status and the history of its reports, restarts it as its failure actions say, and
// leaves once the service has stopped.
#pragma once

extern "C" {

// The whole program kvscm-monitor: argv is ROOT KEY START-TIMEOUT-MS [START-ARGUMENT...],
// descriptor 3 the pipe on which the starter learns the start's result (a DWORD, 0 once the
// dispatcher has connected).
// The process forks at once so that the starter can reap it; the monitor lives on in the child.
__attribute__((visibility("default"))) int KvScmRunMonitor(int argc, char** argv);
}
