// Errors with call sites are made on many threads at once (collectors of many hosts failing together), the very
// first ones included, while the debug information is still being read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_workers.h"
#include "vantrel/errors.h"

namespace vantrel {
namespace {

TEST(ErrorsConcurrencyTest, ManyThreadsMakeTheirFirstStackErrorsAtOnce) {
  testsupport::TestWorkers workers;
  for (int w = 0; w < 8; ++w) {
    workers.Run([w]() -> std::string {
      for (int i = 0; i < 20; ++i) {
        auto err = NewStackError("failure %d on worker %d", i, w);
        if (err->Stacktrace.empty() ||
            err->Stacktrace.front().find("errors_concurrency_test.cpp") == std::string::npos) {
          return "no call site of the caller: " + err->Error();
        }
      }
      return "";
    });
  }
  EXPECT_EQ(workers.Wait(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrel
