// What reading a munin-node reply costs the munin client, by the length of its lines: a reply of 256 KiB,
// already received, split into lines and handed back. The cost per byte must not grow as the lines get shorter
// (a reader that moved the rest of its buffer for every line would pay for each line the whole chunk it holds).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "monitoring-agent/components/monitoring/collector_munin_client.h"
#include "vexo/errors.h"

namespace {

// A node's stream, all of it there to be read, then closed.
class ReceivedStream final : public vexo::Stream {
 public:
  explicit ReceivedStream(const std::string& bytes) : bytes_(bytes) {}
  vantrel::Result<size_t> Read(char* data, size_t size, vantrel::SteadyTime) override {
    if (at_ == bytes_.size()) return {0, vexo::ErrClosedByPeer()};
    const size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(data, bytes_.data() + at_, n);
    at_ += n;
    return {n, nullptr};
  }
  vantrel::Error Write(std::string_view, vantrel::SteadyTime) override { return nullptr; }
  bool Idle() override { return at_ == bytes_.size(); }
  void Close() override {}

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

// Argument: the bytes of each line before its line feed.
void BM_ReadReply(benchmark::State& state) {
  const std::string line = std::string(static_cast<size_t>(state.range(0)), 'v') + "\n";
  std::string stream = "# munin node at bench\n";
  while (stream.size() < (256 << 10)) stream += line;
  stream += ".\n";
  vantrel::Logger quiet;
  for (auto _ : state) {
    auto [client, err] = components::NewMuninClientOnStream(std::make_unique<ReceivedStream>(stream), "bench:4949",
                                                            vantrel::kNoDeadline, quiet);
    if (err) state.SkipWithError(err->Error().c_str());
    auto [lines, fetch_err] = client->Fetch("cpu");
    if (fetch_err) state.SkipWithError(fetch_err->Error().c_str());
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ReadReply)->Arg(0)->Arg(16)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
