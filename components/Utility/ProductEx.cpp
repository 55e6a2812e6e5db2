// IProductEx::ReportResult: the code into the results file and the log.
#include "components/Utility/ProductEx.h"

#include "components/Utility/ModuleLogger.h"
#include "components/Utility/ResultsFile.h"
#include "components/Utility/UtilityErrors.h"

namespace kv::utility {

// Appends the code to the results file first, then logs it with the outcome, so the log line shows
// whether the append worked. An exception from either step becomes UtilityErrNoMemory instead of
// reaching the caller.
ResultCode ProductEx::ReportResult(ResultCode code) {
  ResultCode result = 0;
  try {
    if (!AppendResultLine(code)) result = KV_UTILITY_RESULT(UtilityErrResultsFile);
    ModuleLogger log;
    if (log)
      log->Write(1, UtilityTraceTag, L"Utility->ReportResult: Code=0x%x, Ret=0x%x\n", code, result);
  } catch (...) {
    result = KV_UTILITY_RESULT(UtilityErrNoMemory);
  }
  return result;
}

}  // namespace kv::utility
