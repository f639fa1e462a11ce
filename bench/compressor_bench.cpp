// The compression service against zlib called directly, on the same inputs at the same level:
// - one caller through a service of one worker, against the same deflate work on the caller's own thread
//   (a reused stream: reset, input, sync flush, finish): the price of the hand-off, target ratio >= 0.9;
//   compress2 (a new stream per call) is printed beside it, and a 1-byte input shows the hand-off's own cost;
// - 16 callers through services of 1, 2, 4 and 8 workers: how throughput scales with the pool.
// Inputs are BSON documents shaped like server status replies, 1 MB and 20 KB.
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/link/compressor.h"
#include "vantrel/chan.h"
#include "vantrel/format.h"
#include "vantrel/worker.h"
#include "vexo/bson/bson.h"

namespace {

namespace bson = vexo::bson;
using Clock = std::chrono::steady_clock;

constexpr int kLevel = -1;
constexpr int kCallers = 16;

class NullAppender final : public vantrel::Appender {
 public:
  vantrel::Error Append(const vantrel::LogPtr&) override { return nullptr; }
  vantrel::Error Flush() override { return nullptr; }
  std::string TypeName() const override { return "NullAppender"; }
  bool WritesLogFile() const override { return true; }
};

void Print(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

std::string StatusLikeBson(size_t size) {
  bson::DocumentBuilder builder;
  builder.OpenArray("statuses");
  uint64_t state = 88172645463325252ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; builder.GetMark().offset < size; ++i) {
    builder.OpenDocument()
        .AppendString("host", vantrel::Sprintf("db%d.example.net", i % 7))
        .AppendInt64("uptime", static_cast<int64_t>(1000000 + i * 60))
        .AppendDateTime("localTime", bson::DateTime{1700000000000 + i * 60000LL});
    builder.OpenDocument("opcounters");
    for (const char* name : {"insert", "query", "update", "delete", "getmore", "command"}) {
      builder.AppendInt64(name, static_cast<int64_t>(next() % 100000000));
    }
    builder.Close().OpenDocument("mem").AppendInt32("resident", static_cast<int32_t>(next() % 65536));
    builder.AppendInt32("virtual", static_cast<int32_t>(next() % 262144)).AppendBool("supported", true).Close();
    builder.OpenDocument("network")
        .AppendInt64("bytesIn", static_cast<int64_t>(next() % 10000000000ull))
        .AppendInt64("bytesOut", static_cast<int64_t>(next() % 10000000000ull))
        .AppendDouble("ratio", static_cast<double>(next() % 10000) / 100.0)
        .Close();
    builder.Close();
  }
  builder.Close();
  std::string bytes = builder.Finish().value;
  bytes.resize(size);
  return bytes;
}

// The service's deflate work on the caller's own thread, with a stream kept from call to call.
class DirectDeflate {
 public:
  DirectDeflate() { deflateInit2(&stream_, kLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY); }
  ~DirectDeflate() { deflateEnd(&stream_); }

  std::string Compress(const std::string& in) {
    deflateReset(&stream_);
    std::string out(deflateBound(&stream_, in.size()) + 16, '\0');
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    deflate(&stream_, Z_NO_FLUSH);
    deflate(&stream_, Z_SYNC_FLUSH);
    deflate(&stream_, Z_FINISH);
    out.resize(stream_.total_out);
    return out;
  }

 private:
  z_stream stream_{};
};

std::string Compress2(const std::string& in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
            static_cast<uLong>(in.size()), kLevel);
  out.resize(size);
  return out;
}

// Seconds per call of compress over a block of calls.
template <class F>
double SecondsPerCall(const std::string& input, int calls, F&& compress) {
  size_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) sink += compress(input).size();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / calls;
  return sink == 0 ? 0 : seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::shared_ptr<components::PoolingZlibCompressor> StartService(int workers) {
  auto [service, err] = components::NewPoolingZlibCompressor(workers, kLevel, {std::make_shared<NullAppender>()});
  if (err) {
    Print(err->Error());
    _exit(1);
  }
  return service;
}

// Blocks of calls through the service and straight to zlib alternate, so both see the same load on a shared
// machine; the figures are medians over the blocks.
void CompareWithDirect(const std::string& name, const std::string& input, int calls_per_block, int blocks) {
  auto service = StartService(1);
  DirectDeflate direct;
  std::vector<double> through_service, straight, per_call_stream, ratios;
  for (int block = 0; block < blocks; ++block) {
    const double s =
        SecondsPerCall(input, calls_per_block, [&](const std::string& in) { return service->Compress(in).value; });
    const double d = SecondsPerCall(input, calls_per_block, [&](const std::string& in) { return direct.Compress(in); });
    through_service.push_back(s);
    straight.push_back(d);
    ratios.push_back(d / s);
    if (block % 4 == 0) per_call_stream.push_back(SecondsPerCall(input, calls_per_block, Compress2));
  }
  const double mb = static_cast<double>(input.size()) / 1e6;
  if (input.size() < 1000) {
    Print(vantrel::Sprintf("hand-off, %d-byte input: %.0f us/call through the service, %.0f us/call direct",
                           input.size(), Median(through_service) * 1e6, Median(straight) * 1e6));
  } else {
    Print(
        vantrel::Sprintf("input %s: direct deflate %.0f MB/s (%.0f us/call), service with 1 worker %.0f MB/s "
                         "(%.0f us/call), ratio %0.3f (target >= 0.9); compress2 per call %.0f MB/s",
                         name, mb / Median(straight), Median(straight) * 1e6, mb / Median(through_service),
                         Median(through_service) * 1e6, Median(ratios), mb / Median(per_call_stream)));
  }
  service->Close();
}

// Input megabytes per second with kCallers callers, each making `calls` compressions, through `workers` workers.
double Scaling(const std::string& input, int workers, int calls) {
  auto service = StartService(workers);
  auto start = vantrel::MakeChan<bool>(0);
  auto done = vantrel::MakeChan<bool>(kCallers);
  for (int caller = 0; caller < kCallers; ++caller) {
    vantrel::StartWorker("bench-caller", [service, start, done, &input, calls] {
      start->Receive();
      bool ok = true;
      for (int i = 0; i < calls; ++i) ok = ok && !service->Compress(input).err;
      done->Send(ok);
    });
  }
  const auto begin = Clock::now();
  start->Close();
  bool ok = true;
  for (int caller = 0; caller < kCallers; ++caller) ok = *done->Receive() && ok;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  service->Close();
  if (!ok) Print("a compression failed");
  return static_cast<double>(input.size()) * calls * kCallers / seconds / 1e6;
}

void ScalingTable(const std::string& name, const std::string& input, int calls) {
  std::string line = vantrel::Sprintf("scaling, %d callers, input %s:", kCallers, name);
  double one = 0;
  for (int workers : {1, 2, 4, 8}) {
    double best = 0;
    for (int round = 0; round < 2; ++round) best = std::max(best, Scaling(input, workers, calls));
    if (workers == 1) one = best;
    line += vantrel::Sprintf(" %d worker(s) %.0f MB/s (%0.2fx);", workers, best, best / one);
  }
  Print(line);
}

}  // namespace

int main() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  Print(vantrel::Sprintf("compressor_bench: %d cores online, %d usable by this process; zlib %s, level %d",
                         sysconf(_SC_NPROCESSORS_ONLN), usable, zlibVersion(), kLevel));
  const std::string large = StatusLikeBson(1000 * 1000);
  const std::string small = StatusLikeBson(20 * 1000);
  Print(vantrel::Sprintf("inputs: 1 MB compresses to %d bytes, 20 KB to %d bytes", Compress2(large).size(),
                         Compress2(small).size()));
  // One byte: what the hand-off itself costs.
  CompareWithDirect("1 B", "x", 50, 100);
  CompareWithDirect("1 MB", large, 2, 40);
  CompareWithDirect("20 KB", small, 20, 150);
  ScalingTable("1 MB", large, 8);
  ScalingTable("20 KB", small, 300);
  return 0;
}
