// IProductEx (0xA803): ReportResult records the code in the results file and in the log.
#pragma once

#include "framework/ComponentInterfaces.h"

namespace kv::utility {

class ProductEx final : public IProductEx {
 public:
  void Release() override { delete this; }
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  void Reserved4() override {}
  void Reserved5() override {}
  void Reserved6() override {}
  void Reserved7() override {}
  void Reserved8() override {}
  void Reserved9() override {}
  void Reserved10() override {}
  void Reserved11() override {}
  void Reserved12() override {}
  void Reserved13() override {}
  // 0 once the results file has the line; UtilityErrResultsFile when it cannot be written. The
  // log line is written either way when CodeLog is there.
  ResultCode ReportResult(ResultCode code) override;

 private:
  ~ProductEx() = default;
};

}  // namespace kv::utility
