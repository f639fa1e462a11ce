// Posts per second of a 20 KB payload to the fake central server on loopback: through the server link
// (Server::Post), and through libcurl driven directly with the same per-request set-up (a new handle and
// connection for each post). Posts alternate between the two so both see the same machine load; the ratio of the
// medians of the rounds is the link's overhead (100% = none).
//
// Then the latency of one log call on a logger over the link while the shipping queue has room, with the real
// shipping worker posting batches of 10 to the same server.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "monitoring-agent/components/link/agent_log.h"
#include "monitoring-agent/components/link/http_client.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/fake_central_server.h"
#include "vantrel/format.h"

namespace {

constexpr int kRounds = 15;
constexpr int kPostsPerRound = 300;
constexpr size_t kBodyBytes = 20 * 1024;

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

bool PostDirectly(const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Connection: close");
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 40000L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(curl, CURLOPT_USERNAME, "group");
  curl_easy_setopt(curl, CURLOPT_PASSWORD, "key");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return code == CURLE_OK;
}

// The calling thread's processor time: what a post costs the agent, whatever the machine's load.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Totals {
  std::chrono::duration<double> wall{0};
  double cpu = 0;
};

struct RoundResult {
  double link_rate;
  double direct_rate;
  double link_cpu_us;
  double direct_cpu_us;
};

// One round: posts alternate between the two ways, so both see the same load.
template <class Link, class Direct>
RoundResult Round(Link link, Direct direct) {
  Totals link_time;
  Totals direct_time;
  // Timed one at a time, each going first every other time, so neither gains from the other's wake-ups.
  auto timed = [](auto post, Totals& total) {
    const double cpu = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = post();
    total.wall += std::chrono::steady_clock::now() - start;
    total.cpu += ThreadCpuSeconds() - cpu;
    if (!ok) {
      std::fputs("a post failed\n", stderr);
      std::exit(1);
    }
  };
  for (int i = 0; i < kPostsPerRound; ++i) {
    if (i % 2 == 0) {
      timed(link, link_time);
      timed(direct, direct_time);
    } else {
      timed(direct, direct_time);
      timed(link, link_time);
    }
  }
  return {kPostsPerRound / link_time.wall.count(), kPostsPerRound / direct_time.wall.count(),
          1e6 * link_time.cpu / kPostsPerRound, 1e6 * direct_time.cpu / kPostsPerRound};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Nanoseconds of each log call, each made only once the shipping queue has room again.
std::vector<double> LogCallLatencies(const vantrel::Logger& logger, components::LogHandoff& handoff, int calls) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    while (handoff.Receive().Len() >= components::AsyncLogHandoff::kRecordQueueCapacity) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    logger.Logf(vantrel::Level::Info, "Collected %d status documents from %s in %v", i, "db1.example.net:24500",
                std::chrono::milliseconds(12));
    latencies.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  return latencies;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main() {
  components::InitHttpLibrary();
  auto [server, err] = testsupport::FakeCentralServer::Start();
  if (err) {
    std::fputs(err->Error().c_str(), stderr);
    return 1;
  }
  // At the default level "info" the client's connection line is dropped.
  components::SetLogLevel(static_cast<int32_t>(vantrel::Level::Info));
  components::Settings settings;
  settings.AgentParams.GroupId = "group";
  settings.AgentParams.Key = "key";
  settings.AgentParams.FullHostname = "host";
  settings.AgentParams.Hostname = "host";
  settings.AgentParams.Version = "6.0.0.381";
  settings.AgentParams.SessionKey = "0";
  settings.ConsumerSettings = components::NewConsumerSettings(settings.AgentParams, server->BaseUrl());
  settings.rawSettings["sslRequireValidKZMServerCertificates"] = "false";
  auto [client, client_err] = components::newHttpClient(settings, std::chrono::seconds(40), {});
  if (client_err) {
    std::fputs(client_err->Error().c_str(), stderr);
    return 1;
  }
  auto handoff = std::make_shared<components::AsyncLogHandoff>();
  auto marshaler = std::make_shared<components::BasicMarsher>();
  auto link = std::make_shared<components::httpServer>(
      client, handoff, std::make_shared<components::HttpConfer>(client, settings.ConsumerSettings, marshaler), nullptr);
  const std::string url = settings.ConsumerSettings.StatusMetricsUrl();
  std::string body(kBodyBytes, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);

  components::Server& linkServer = *link;
  auto viaLink = [&] { return linkServer.Post(url, "group", "key", body) == nullptr; };
  auto direct = [&] { return PostDirectly(url, body); };
  Round(viaLink, direct);
  std::vector<double> link_rates;
  std::vector<double> direct_rates;
  std::vector<double> link_cpu;
  std::vector<double> direct_cpu;
  for (int round = 0; round < kRounds; ++round) {
    server->ClearRequests();
    const RoundResult result = Round(viaLink, direct);
    link_rates.push_back(result.link_rate);
    direct_rates.push_back(result.direct_rate);
    link_cpu.push_back(result.link_cpu_us);
    direct_cpu.push_back(result.direct_cpu_us);
  }
  const double link_rate = Median(link_rates);
  const double direct_rate = Median(direct_rates);
  const std::string report = vantrel::Sprintf(
      "20 KB posts to the fake central server on loopback, median of %d rounds of %d:\n"
      "  Server::Post:      %.0f posts/s, %.0f us of the caller's processor time per post\n"
      "  libcurl directly:  %.0f posts/s, %.0f us of the caller's processor time per post\n"
      "  ratio (link / direct): %0.1f%%\n",
      kRounds, kPostsPerRound, link_rate, Median(link_cpu), direct_rate, Median(direct_cpu),
      100 * link_rate / direct_rate);
  std::fputs(report.c_str(), stdout);

  // The logger as the agent makes it over the link without a log file, less its standard-error appender.
  components::StartLogProcessor(
      components::NewNetLogProcessor(settings.AgentParams, settings.ConsumerSettings, handoff, link, marshaler),
      std::chrono::seconds(5), 10);
  vantrel::Logger logger = components::DefaultLogger("agent", {link});
  logger.Appenders.erase(logger.Appenders.begin());
  constexpr int kLogCalls = 20000;
  LogCallLatencies(logger, *handoff, 1000);
  const std::vector<double> latencies = LogCallLatencies(logger, *handoff, kLogCalls);
  double total = 0;
  for (const double latency : latencies) total += latency;
  const std::string log_report = vantrel::Sprintf(
      "Log call over the link while the shipping queue has room (%d calls, batches of 10 posted meanwhile):\n"
      "  median %.0f ns, 99th percentile %.0f ns, mean %.0f ns\n",
      kLogCalls, Percentile(latencies, 0.5), Percentile(latencies, 0.99), total / kLogCalls);
  std::fputs(log_report.c_str(), stdout);
  return 0;
}
