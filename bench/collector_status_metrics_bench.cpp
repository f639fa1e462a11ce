// Processor time of one status-metrics collection from end to end, on the collecting thread, split by phase:
// the driver (isMaster, replSetGetStatus, serverStatus and collstats against the fake database server on loopback),
// the preparation (slave sources, the recordStats cut on servers that report it in full), the encoding of the
// status, its compression (zlib at the agent's default level, done here on the calling thread), the batch body
// around its one section, and the post to the fake central server through the server link. The fake servers run
// on threads of their own, so their work is not counted. Cases: a 3.0 primary (serverStatus of about 20 KB, byte
// for byte) and a 2.6 primary (recordStats cut down, so serverStatus is written again).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/link/http_client.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/monitoring/collector_status_metrics.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/fake_central_server.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/fake_host_session.h"
#include "tests/support/payload_fakes.h"
#include "vantrel/format.h"

namespace {

using namespace components;

// Each case does 50 untimed warm-up collections, then 7 rounds of 200 collections; a phase's
// figure is the median of the 7 per-round averages.
constexpr int kRounds = 7;
constexpr int kCollectionsPerRound = 200;
constexpr int kWarmUp = 50;

// The enumerators follow the order of the laps in Pipeline::Collect and of kPhaseNames; kPhases is
// both the phase count and the index of the per-round total.
enum Phase { kDriver, kPrepare, kEncode, kCompress, kPackage, kPost, kPhases };
constexpr const char* kPhaseNames[kPhases] = {"driver", "prepare", "encode", "compress", "batch body", "post"};

// Only the calling thread's CPU time counts, so work done on the fake servers' own threads stays
// out of every phase.
double ThreadCpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

void Print(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

// Takes its argument by value and sorts that copy; for an even count it picks the upper of the two
// middle values, and with 7 rounds it picks index 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Sizes {
  size_t serverStatus = 0;
  size_t section = 0;
  size_t body = 0;
};

// One collectable, marshaler, compressor and batch are reused for every collection in a case, so
// their buffers are warm after the warm-up.
class Pipeline {
 public:
  Pipeline(SessionContextPtr context, std::shared_ptr<const Host> record, std::shared_ptr<Server> link,
           ConsumerSettings settings)
      : context_(std::move(context)),
        collectable_(std::move(record), DefaultLogger("bench", {std::make_shared<testsupport::CapturingAppender>()})),
        link_(std::move(link)),
        settings_(std::move(settings)) {
    batch_.PrePackaged.reserve(kMetricsStatusBatchSize);
  }

  // One collection, adding each phase's processor time to spent; false on any failure.
  bool Collect(double* spent, Sizes* sizes) {
    double at = ThreadCpuMicros();
    // Each lap charges the CPU time since the previous lap to the given phase and moves the mark,
    // so the six phases add up to the whole collection; a failure returns before the remaining
    // laps.
    const auto lap = [&](Phase phase) {
      const double now = ThreadCpuMicros();
      spent[phase] += now - at;
      at = now;
    };
    auto [payload, err] = collectable_.Collect(context_);
    if (err) return Fail("collect", err);
    // The cast is unchecked, so the collectable's payload must be a MetricsStatus.
    auto status = std::static_pointer_cast<MetricsStatus>(payload);
    lap(kDriver);
    if (vantrel::Error prepareErr = status->prepare()) return Fail("prepare", prepareErr);
    lap(kPrepare);
    auto [encoded, encodeErr] = marshaler_.Encode(*status);
    if (encodeErr) return Fail("encode", encodeErr);
    lap(kEncode);
    auto [compressed, compressErr] = compressor_.Compress(encoded);
    if (compressErr) return Fail("compress", compressErr);
    lap(kCompress);
    // The batch takes its host identity from the status before Package runs.
    batch_.hostnameAndPort = status->hostnameAndPort;
    batch_.hostname = status->hostname;
    batch_.port = status->port;
    // The compressed status becomes the batch's only section, as binary subtype 0.
    batch_.PrePackaged.push_back(vexo::bson::Binary{0, std::move(compressed)});
    auto [body, packageErr] = batch_.Package(marshaler_, compressor_);
    if (packageErr) return Fail("package", packageErr);
    lap(kPackage);
    const AgentParams identity = settings_.AgentParams();
    if (vantrel::Error postErr = link_->Post(batch_.Url(settings_), identity.GroupId, identity.Key, body)) {
      return Fail("post", postErr);
    }
    lap(kPost);
    // Sizes come from the latest successful collection and are overwritten each time.
    sizes->serverStatus = status->ServerStatus.bytes().size();
    sizes->section = batch_.PrePackaged.front().data.size();
    sizes->body = body.size();
    // Clearing the section keeps every collection packaging exactly one; without it each body
    // would carry every earlier status.
    batch_.PrePackaged.clear();
    return true;
  }

 private:
  static bool Fail(const char* what, const vantrel::Error& err) {
    Print(vantrel::Sprintf("%s failed: %v", what, err));
    return false;
  }

  SessionContextPtr context_;
  SerialMetricsStatusCollectable collectable_;
  std::shared_ptr<Server> link_;
  ConsumerSettings settings_;
  BasicMarsher marshaler_;
  testsupport::FakeCompressor compressor_;
  MetricsStatusBatch batch_;
};

// Opens a session for the preset, discards the warm-up figures and prints per-phase medians;
// returns false on the first failed collection.
bool RunCase(const std::string& name, const testsupport::FakeServerPreset& preset, testsupport::FakeDbHost& fake,
             const std::shared_ptr<Server>& link, const ConsumerSettings& settings) {
  testsupport::FakeHostSession session(fake);
  if (vantrel::Error err = session.Open(preset)) {
    Print(vantrel::Sprintf("%s: no session: %v", name, err));
    return false;
  }
  Pipeline pipeline(session.context, session.record, link, settings);
  Sizes sizes;
  std::vector<double> warmUp(kPhases, 0);
  for (int i = 0; i < kWarmUp; ++i) {
    if (!pipeline.Collect(warmUp.data(), &sizes)) return false;
  }
  // One row per phase plus a final row, at index kPhases, for each round's total.
  std::vector<std::vector<double>> perRound(kPhases + 1);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double> spent(kPhases, 0);
    for (int i = 0; i < kCollectionsPerRound; ++i) {
      if (!pipeline.Collect(spent.data(), &sizes)) return false;
    }
    double total = 0;
    for (int phase = 0; phase < kPhases; ++phase) {
      perRound[phase].push_back(spent[phase] / kCollectionsPerRound);
      total += spent[phase] / kCollectionsPerRound;
    }
    perRound[kPhases].push_back(total);
  }
  std::printf("%s: serverStatus %zu bytes, status section %zu bytes compressed, body %zu bytes\n", name.c_str(),
              sizes.serverStatus, sizes.section, sizes.body);
  // The total is the median of the round totals, not the sum of the phase medians, so the printed
  // percentages need not add up to exactly 100.
  const double total = Median(perRound[kPhases]);
  std::printf("  %-11s %8.1f us CPU per collection (median of %d rounds of %d)\n", "total", total, kRounds,
              kCollectionsPerRound);
  for (int phase = 0; phase < kPhases; ++phase) {
    const double median = Median(perRound[phase]);
    std::printf("  %-11s %8.1f us  %5.1f%%\n", kPhaseNames[phase], median, 100 * median / total);
  }
  return true;
}

}  // namespace

int main() {
  auto [central, centralErr] = testsupport::FakeCentralServer::Start();
  if (centralErr) {
    Print(vantrel::Sprintf("no fake central server: %v", centralErr));
    return 1;
  }
  Settings settings;
  settings.AgentParams.GroupId = "group1";
  settings.AgentParams.Key = "api-key";
  settings.ConsumerSettings = NewConsumerSettings(settings.AgentParams, central->BaseUrl());
  settings.rawSettings["sslRequireValidKZMServerCertificates"] = "false";
  auto [client, clientErr] = newHttpClient(settings, std::chrono::seconds(40), {}, TrustStoreLocations{});
  if (clientErr) {
    Print(vantrel::Sprintf("no HTTP client: %v", clientErr));
    return 1;
  }
  auto link = std::make_shared<httpServer>(client, std::make_shared<AsyncLogHandoff>(), nullptr, nullptr);

  testsupport::FakeDbServer databases;
  testsupport::FakeDbHost& fake = databases.AddHost();
  fake.KeepRequests(false);
  testsupport::FakeServerPreset primary = testsupport::PresetFor(testsupport::FakeServerKind::kPrimary);
  // The copy differs from the primary preset only in its version fields.
  testsupport::FakeServerPreset old = primary;
  old.version = "2.6.11";
  old.version_array = {2, 6, 11, 0};
  // The second case runs only if the first succeeded; either failure makes the exit status 1.
  const bool ok = RunCase("3.0 primary", primary, fake, link, settings.ConsumerSettings) &&
                  RunCase("2.6 primary", old, fake, link, settings.ConsumerSettings);
  return ok ? 0 : 1;
}
