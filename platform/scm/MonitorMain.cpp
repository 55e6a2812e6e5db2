// kvscm-monitor: the service monitor program; the monitor itself lives in the platform library.
#include "platform/scm/ServiceMonitor.h"

int main(int argc, char** argv) { return KvScmRunMonitor(argc, argv); }
