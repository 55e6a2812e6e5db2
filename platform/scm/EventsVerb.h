// `sc events`: renders the event log of the manager's root, oldest record first.
#pragma once

namespace kv::scm {

// argv holds the verb's own arguments after "events"; returns the process exit status.
int RunEventsVerb(int argc, wchar_t** argv);

}  // namespace kv::scm
