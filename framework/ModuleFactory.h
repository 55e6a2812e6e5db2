// A component module's factory, found by the module's name. Apart from the component loader so
// that tracing, which takes its logger from a module, and the loader, which traces, do not
// depend on each other.
#pragma once

#include "framework/ComponentInterfaces.h"

// The module's KvCreateObject, or null when "<name>.dll" cannot be loaded or lacks the export.
KvCreateObjectFn LoadComponent(const char* moduleName);
