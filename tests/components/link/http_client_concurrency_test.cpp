// One client shared by many threads without a lock, as the consumers, the main loop and the log shipping use it.
#include <gtest/gtest.h>

#include <set>

#include "monitoring-agent/components/link/http_client.h"
#include "tests/support/fake_central_server.h"
#include "vantrel/chan.h"
#include "vantrel/worker.h"

namespace components {
namespace {

TEST(HttpClientConcurrencyTest, ConcurrentRequestsEachGetTheirOwnConnectionAndBody) {
  constexpr int kWorkers = 8;
  constexpr int kPostsEach = 10;
  InitHttpLibrary();
  auto [server, err] = testsupport::FakeCentralServer::Start();
  ASSERT_EQ(err, nullptr);
  server->QueueConf({"document"});
  HttpClientConfig config;
  config.Timeout = std::chrono::seconds(20);
  config.RequireValidServerCertificates = "false";
  auto [client, client_err] = HttpClient::New(config);
  ASSERT_EQ(client_err, nullptr);

  // Each worker reports how many of its requests failed.
  auto failures = vantrel::MakeChan<int>(kWorkers);
  const std::string base = server->BaseUrl();
  for (int worker = 0; worker < kWorkers; ++worker) {
    vantrel::StartWorker("poster", [failures, client = client, base, worker] {
      int failed = 0;
      for (int i = 0; i < kPostsEach; ++i) {
        const std::string body = vantrel::Sprintf("worker %d post %d", worker, i);
        if (PostBody(*client, base + "/ping/v2/g?sk=1", "g", "k", body) != nullptr) ++failed;
        if (FetchConfBody(*client, base + "/conf/v5/g", "g", "k").value != "document") ++failed;
      }
      failures->Send(failed);
    });
  }
  for (int worker = 0; worker < kWorkers; ++worker) {
    auto received = failures->ReceiveFor(std::chrono::seconds(60));
    ASSERT_TRUE(received.ok());
    EXPECT_EQ(*received.value, 0);
  }

  const std::vector<testsupport::RecordedRequest> requests = server->Requests();
  ASSERT_EQ(requests.size(), size_t(2 * kWorkers * kPostsEach));
  std::set<uint64_t> connections;
  std::set<std::string> bodies;
  for (const auto& request : requests) {
    connections.insert(request.ConnectionId);
    if (request.Method == "POST") bodies.insert(request.Body);
  }
  EXPECT_EQ(connections.size(), requests.size());
  EXPECT_EQ(bodies.size(), size_t(kWorkers * kPostsEach));
}

}  // namespace
}  // namespace components
