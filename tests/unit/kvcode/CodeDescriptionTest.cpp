// kvcode: each kind of code read back into the fields and texts a person looks for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "components/Transmit/TransmitErrors.h"
#include "components/ipc/IpcErrors.h"
#include "tools/kvcode/CodeDescription.h"

namespace {

using kv::kvcode::DescribeCode;
using kv::kvcode::ParseCode;

TEST(KvCode, DescribesEachKindOfCode) {
  struct Case {
    std::uint32_t code;
    const char* expected;
  } cases[] = {
      {0x10C06100,
       "0x10C06100: result code, a failure\n  line    268\n  module  0x06 KvAgent\n  flags   "
       "0x000\n"
       "  number  0x100 (256) ErrSystemCall: a system call failed: starting the service "
       "dispatcher\n"},
      {0x23E06401,
       "0x23E06401: result code, a failure\n  line    574\n  module  0x06 KvAgent\n  flags   0x400 "
       "(relay down)\n"
       "  number  0x001 (1) ErrRelayDown: a command or query cannot go out: the Dispatch transport "
       "is not open\n"},
      {0x00000400, "1024 (0x400): Win32 error 1024: (no text on this host)\n"},
      {0x05306400,
       "0x05306400: result code, a success\n  line    83\n  module  0x06 KvAgent\n  flags   0x400 "
       "(relay down)\n"
       "  number  0x000 (0) success\n"},
      {0, "0: success\n"},
      {1063,
       "1063 (0x427): Win32 error 1063: The service process could not connect to the service "
       "controller.\n"},
      {0xC0000005,
       "0xC0000005: exception code EXCEPTION_ACCESS_VIOLATION: the process crashed (see dump6.dmp "
       "beside the "
       "executable)\n"},
      {0x80070057, "0x80070057: HRESULT of a Win32 error 87: The parameter is incorrect.\n"},
      // The error is all 16 bits: its low 12 alone would read as error 87.
      {0x80071057, "0x80071057: HRESULT of a Win32 error 4183: (no text on this host)\n"},
      {0x00012345,
       "0x00012345: no module has the id 0x12; read as a result code:\n  line    0\n  module  0x12 "
       "(unknown)\n"
       "  flags   0x000\n  number  0x345 (837) (not one of this module's numbers)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(DescribeCode(c.code), c.expected);
  }
}

// The table comes from the modules' headers: a number added there is known here.
TEST(KvCode, KnowsEveryModulesNumbersByName) {
  // module holds the id together with the name, as printed. Transmit's id appears with a number of
  // its own and with one of the transport's, so both sets must be found under one id.
  struct Case {
    ResultCode code;
    const char* module;
    const char* symbol;
  } cases[] = {
      {KV_TRANSMIT_RESULT(TransmitErrServiceMissing), "0x40 Transmit", "TransmitErrServiceMissing"},
      {KV_RESULT(kv::ipc::DispatchModuleId, 0, kv::ipc::IpcErrPeerAbsent), "0x50 Dispatch",
       "IpcErrPeerAbsent"},
      {KV_RESULT(kv::ipc::TransmitModuleId, 0, kv::ipc::IpcErrPeerRefused), "0x40 Transmit",
       "IpcErrPeerRefused"},
      {KV_RESULT(0x18, 0, 0x008), "0x18 CodeLog", "CodeLogErrNoMemory"},
      {KV_RESULT(0xA8, 0, 0x120), "0xA8 Utility", "UtilityErrProcessNotFound"},
      {KV_RESULT(0x90, 0, 0x001), "0x90 worker", "WorkerErrNoTask"},
      // The peers' own ids carry the transport's numbers: a relay client refusing an impostor.
      {0x09B91211, "0x91 relayclient", "IpcErrPeerRefused"},
      {KV_RESULT(WorkerModuleId, 0, kv::ipc::IpcErrPeerAbsent), "0x90 worker", "IpcErrPeerAbsent"},
      {KV_RESULT(TestClientModuleId, 0, kv::ipc::IpcErrConnectionLost), "0x92 test-client",
       "IpcErrConnectionLost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    std::string text = DescribeCode(c.code);
    // The line break after the name and the colon after the symbol pin down their ends, so a
    // longer name that merely begins the same way does not match.
    EXPECT_NE(text.find(std::string("module  ") + c.module + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(") ") + c.symbol + ": "), std::string::npos) << text;
  }
}

// Every id framework/ModuleIds.h defines, read from the header itself: an id added there without
// a name kvcode prints would fail here.
TEST(KvCode, NamesEveryModuleIdTheTreeDefines) {
  std::ifstream header(KV_MODULE_IDS_HEADER);
  ASSERT_TRUE(header) << KV_MODULE_IDS_HEADER;
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(header)),
                         std::istreambuf_iterator<char>());
  // Group 1 is the name before ModuleId, group 2 the hex value. A definition has to keep this
  // exact spelling, single spaces included, to be found by the loop.
  const std::regex definition(R"(constexpr std::uint32_t (\w+)ModuleId = (0x[0-9A-Fa-f]+);)");
  int ids = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), definition), end; it != end; ++it, ++ids) {
    const std::string name = (*it)[1];
    const std::uint32_t id = static_cast<std::uint32_t>(std::stoul((*it)[2], nullptr, 16));
    SCOPED_TRACE(name);
    const std::string described = DescribeCode(KV_RESULT(id, 0, 1));
    char module[32];
    // Id 0x06 gives "0x06 " with two upper-case digits; the trailing space puts the name right
    // behind the match.
    std::snprintf(module, sizeof module, "\n  module  0x%02X ", id);
    const std::size_t at = described.find(module);
    // Stops the test here because the compare below adds to this position, which means nothing
    // after a failed search.
    ASSERT_NE(at, std::string::npos) << described;
    EXPECT_EQ(described.find("no module has"), std::string::npos) << described;
    EXPECT_NE(described.compare(at + std::strlen(module), 9, "(unknown)"), 0) << described;
  }
  // Without this, a header whose definitions no longer match the pattern would pass with nothing
  // checked.
  EXPECT_GT(ids, 0) << "no id definition read from " << KV_MODULE_IDS_HEADER;
}

// The known module 0x06 lacks number 87, so the description adds a Win32 reading. The unknown
// module 0x12 in the first test gets no such line.
TEST(KvCode, NamesTheWin32ErrorOfANumberTheModuleDoesNotHave) {
  std::string text = DescribeCode(KV_RESULT(0x06, 0, 87));
  EXPECT_NE(text.find("(not one of this module's numbers)\n          as a Win32 error 87: The "
                      "parameter is incorrect.\n"),
            std::string::npos)
      << text;
}

// Negative decimals are taken as signed 32-bit values: -1073741819 plus 2^32 is 0xC0000005. One
// step outside 32 bits is refused on either side, as are trailing letters and a prefix.
TEST(KvCode, ReadsTheFormsTracesAndShellsPrint) {
  struct Case {
    const char* text;
    bool read;
    std::uint32_t code;
  } cases[] = {
      {"0x10C06100", true, 0x10C06100},
      {"281043200", true, 0x10C06100},
      {"-1073741819", true, 0xC0000005},
      {"0xFFFFFFFF", true, 0xFFFFFFFF},
      {"0x100000000", false, 0},
      {"-2147483649", false, 0},
      {"", false, 0},
      {"12abc", false, 0},
      {"Ret=0x1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint32_t code = 0;
    EXPECT_EQ(ParseCode(c.text, &code), c.read);
    // The output is compared after a successful read alone; the 0 in the refused rows is a filler.
    if (c.read) {
      EXPECT_EQ(code, c.code);
    }
  }
}

}  // namespace
