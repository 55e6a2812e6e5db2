// A debug-help library whose dump function fails (or, with FAKE_DBGHELP_NO_DUMP, is missing), so
// that the crash filter's handling of a dump that was not written can be seen.
#ifndef FAKE_DBGHELP_NO_DUMP
extern "C" __attribute__((visibility("default"))) int MiniDumpWriteDump(void*, unsigned long, void*,
                                                                        int, void*, void*, void*) {
  return 0;  // FALSE: nothing written
}
#endif

extern "C" __attribute__((visibility("default"))) int KvFakeDbgHelp() { return 1; }
