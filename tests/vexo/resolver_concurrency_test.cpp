#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/test_resolver.h"
#include "vexo/resolver.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;

// Every look-up has a c-ares channel of its own: look-ups from many threads at once share nothing but the
// configuration, which is read under a lock.
TEST(ResolverConcurrencyTest, ParallelLookUpsEachGetTheirOwnAnswer) {
  testsupport::TestResolver resolver("192.0.2.100 hosts.test\n");
  ASSERT_TRUE(resolver.Error().empty()) << resolver.Error();
  constexpr int kThreads = 8;
  constexpr int kLookUps = 10;
  for (int t = 0; t < kThreads; ++t) {
    resolver.Dns().Add("host" + std::to_string(t) + ".test", {"192.0.2." + std::to_string(t + 1)});
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLookUps; ++i) {
        const bool from_dns = i % 2 == 0;
        const std::string host = from_dns ? "host" + std::to_string(t) + ".test" : "hosts.test";
        const std::string expected = from_dns ? "192.0.2." + std::to_string(t + 1) : "192.0.2.100";
        auto [addresses, err] =
            ResolveHost(host, 1, AddressFamily::kIPv4, vantrel::SystemClock().DeadlineAfter(30s));
        if (err || addresses.size() != 1 || addresses[0].Text() != expected) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vexo
