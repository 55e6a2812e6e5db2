// A module for the loader tests, built twice: as it is, and with an import that nothing
// provides (TEST_MODULE_UNRESOLVED), which no loader can satisfy.
#define TEST_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef TEST_MODULE_UNRESOLVED
extern "C" int KvTestImportNobodyExports();
TEST_MODULE_EXPORT int KvTestModuleAnswer() { return KvTestImportNobodyExports(); }
#else
TEST_MODULE_EXPORT int KvTestModuleAnswer() { return 42; }
#endif
