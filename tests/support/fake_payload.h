// A payload for consumer tests: packages to a fixed body (or fails with a fixed error), counts its packagings
// and is addressed to a URL chosen from the consumer settings.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "monitoring-agent/components/link/packageable.h"

namespace testsupport {

class FakePayload final : public components::Packageable {
 public:
  explicit FakePayload(std::string body, vantrel::Error failure = nullptr,
                       std::function<std::string(const components::ConsumerSettings&)> url = {})
      : body_(std::move(body)), failure_(std::move(failure)), url_(std::move(url)) {}

  bool Empty() const override { return false; }
  vantrel::Result<std::string> Package(components::Marshaler&, components::Compressor&) override {
    ++packagings;
    if (failure_) return {"", failure_};
    return {body_, nullptr};
  }
  // The database-statistics URL unless another was chosen.
  std::string Url(const components::ConsumerSettings& settings) const override {
    return url_ ? url_(settings) : settings.DBStatsUrl();
  }
  std::string TypeName() const override { return "FakePayload"; }

  std::atomic<int> packagings{0};

 private:
  const std::string body_;
  const vantrel::Error failure_;
  const std::function<std::string(const components::ConsumerSettings&)> url_;
};

}  // namespace testsupport
