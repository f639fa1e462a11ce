// Runs test bodies on workers and waits for all of them; each body reports its failures as text (empty: none).
//   testsupport::TestWorkers workers;
//   workers.Run([&]() -> std::string { ...; return ""; });
//   EXPECT_EQ(workers.Wait(), std::vector<std::string>{});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/chan.h"
#include "vantrel/worker.h"

namespace testsupport {

class TestWorkers {
 public:
  void Run(std::function<std::string()> body) {
    ++started_;
    // The queue is shared so that a body still running after a failed wait never outlives it.
    vantrel::StartWorker("test-worker", [results = results_, body = std::move(body)] { results->Send(body()); });
  }

  // The failures of every body; a body that has not ended within the limit (counted from each wait) fails too.
  std::vector<std::string> Wait(vantrel::Duration limit = std::chrono::seconds(120)) {
    std::vector<std::string> failures;
    for (; started_ > 0; --started_) {
      vantrel::Received<std::string> failure = results_->ReceiveFor(limit);
      if (!failure.ok()) {
        failures.push_back("a worker never ended");
        break;
      }
      if (!failure.value->empty()) failures.push_back(*failure.value);
    }
    return failures;
  }

 private:
  int started_ = 0;
  std::shared_ptr<vantrel::Chan<std::string>> results_ = vantrel::MakeChan<std::string>(64);
};

}  // namespace testsupport
