// A test whose precondition is missing here (root, an installed reader) skips with its reason;
// CI provides every precondition and sets KV_CI, so there the same test fails instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#define KV_SKIP_UNLESS_CI(reason)                                              \
  do {                                                                         \
    const char* ci = std::getenv("KV_CI");                                     \
    if (ci != nullptr && *ci != '\0') FAIL() << (reason) << " (KV_CI is set)"; \
    GTEST_SKIP() << (reason);                                                  \
  } while (0)
