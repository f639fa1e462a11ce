// Doubles for tests of monitors and of the main loop: a collector and a monitor that note every call in a
// Journal (collector_fakes.h), so tests can check the order of opening, handing over and shutting down. Any thread
// may call them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "monitoring-agent/components/monitoring/collector_scheduling.h"
#include "monitoring-agent/components/monitoring/monitor.h"
#include "tests/support/collector_fakes.h"

namespace testsupport {

// Notes "<name> update" and "<name> closed", and keeps the documents it was handed. While its gate is shut,
// Update waits.
class FakeCollector final : public components::Collector {
 public:
  FakeCollector(std::string name, std::shared_ptr<Journal> journal) : name(std::move(name)), journal_(std::move(journal)) {}

  vantrel::Error Close() override {
    ++closes;
    journal_->Add(name + " closed");
    return nullptr;
  }
  void Update(std::shared_ptr<const components::Conf> conf) override {
    gate.Pass();
    {
      std::lock_guard<std::mutex> lock(mu_);
      documents_.push_back(conf);
    }
    journal_->Add(name + " update");
  }

  std::vector<std::shared_ptr<const components::Conf>> Documents() const {
    std::lock_guard<std::mutex> lock(mu_);
    return documents_;
  }

  const std::string name;
  Gate gate;
  std::atomic<int> closes{0};

 private:
  const std::shared_ptr<Journal> journal_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const components::Conf>> documents_;
};

// Notes "<name> update" and "<name> killed", and keeps the documents it was handed.
class FakeMonitor final : public components::Monitor {
 public:
  FakeMonitor(std::string name, std::shared_ptr<Journal> journal) : name(std::move(name)), journal_(std::move(journal)) {}

  void Kill() override { journal_->Add(name + " killed"); }
  void Update(std::shared_ptr<const components::Conf> conf) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      documents_.push_back(std::move(conf));
    }
    journal_->Add(name + " update");
  }

  std::vector<std::shared_ptr<const components::Conf>> Documents() const {
    std::lock_guard<std::mutex> lock(mu_);
    return documents_;
  }

  const std::string name;

 private:
  const std::shared_ptr<Journal> journal_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const components::Conf>> documents_;
};

}  // namespace testsupport
