# What both the system tests and the Wine suite hold the agent to, named once: a C string for the
# tests (KV_ACCEPTED) and build*/KvTestFacts.sh for the suite.
# The controls the running agent accepts (stop, shutdown, power, session) as its status reports
# show them: a new control code changes this line.
set(KV_TEST_ACCEPTED "accepted=0xc5")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/KvTestFacts.sh
     CONTENT "# Generated from tests/TestFacts.cmake.\nkv_accepted=\"${KV_TEST_ACCEPTED}\"\n")
