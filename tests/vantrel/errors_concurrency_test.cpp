#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_workers.h"
#include "vantrel/chan.h"
#include "vantrel/errors.h"
#include "vantrel/worker.h"

namespace vantrel {
namespace {

const int kMadeLine = __LINE__ + 2;
__attribute__((noinline)) Error MakeOnWorker(int index) {
  return NewStackError("made on worker %d", index);
}

// Errors made on some workers and printed at once by others: each text is resolved once, whichever thread
// asks first, and every thread reads the same text, naming where the error was made.
TEST(ErrorsConcurrencyTest, TextReadOnOtherThreadsIsTheSameEverywhere) {
  constexpr int kMakers = 4;
  constexpr int kReaders = 8;
  Chan<Error> made(kMakers);
  for (int i = 0; i < kMakers; ++i) StartWorker("maker", [&made, i] { made.Send(MakeOnWorker(i)); });
  std::vector<Error> errors;
  for (int i = 0; i < kMakers; ++i) errors.push_back(*made.Receive());

  Chan<std::vector<std::string>> read(kReaders);
  for (int r = 0; r < kReaders; ++r) {
    StartWorker("reader", [&read, errors] {
      std::vector<std::string> texts;
      for (const Error& err : errors) texts.push_back(err->Error());
      read.Send(std::move(texts));
    });
  }
  std::vector<std::vector<std::string>> all;
  for (int r = 0; r < kReaders; ++r) all.push_back(*read.Receive());
  for (const auto& texts : all) EXPECT_EQ(texts, all[0]);
  for (const std::string& text : all[0]) {
    EXPECT_NE(text.find(Sprintf("\n\tat tests/vantrel/errors_concurrency_test.cpp:%d\n", kMadeLine)),
              std::string::npos)
        << text;
  }
}

// Collectors of many hosts failing together: the very first errors of the process are read on several threads at
// once, while the debug information is still being read.
TEST(ErrorsConcurrencyTest, ManyThreadsReadTheirFirstStackErrorsAtOnce) {
  testsupport::TestWorkers workers;
  for (int w = 0; w < 8; ++w) {
    workers.Run([w]() -> std::string {
      for (int i = 0; i < 20; ++i) {
        auto err = NewStackError("failure %d on worker %d", i, w);
        if (err->Stacktrace.empty() || err->Stacktrace[0].find("errors_concurrency_test.cpp") == std::string::npos) {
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
