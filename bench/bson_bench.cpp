// BSON codec throughput against nlohmann-json's BSON on one ~20 KB nested document shaped like a server status
// reply (numbers of each width, strings, nested documents, arrays). Prints MB/s per operation and our ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/format.h"
#include "vexo/bson/bson.h"

namespace {

using vexo::bson::DocumentBuilder;

// Builds the sample with the builder's chained calls: a few top-level scalars, then 38 section
// documents, each holding a name, nested documents, an int32 array, an array of documents and a
// three-deep chain. Every Open must be matched by a Close on the most recent open container; the
// result is the value held by Finish().
std::string SampleDocument() {
  DocumentBuilder b;
  b.AppendString("host", "db-primary-01.example.internal:24500").AppendString("version", "3.0.15");
  b.AppendInt64("uptimeMillis", 987654321012).AppendDouble("uptimeEstimate", 987654.25).AppendBool("ok", true);
  for (int section = 0; section < 38; ++section) {
    b.OpenDocument(vantrel::Sprintf("section%d", section));
    b.AppendString("name", vantrel::Sprintf("subsystem number %d", section));
    b.OpenDocument("counters");
    for (const char* counter : {"insert", "query", "update", "delete", "getmore", "command"}) {
      // All six counters of a section share one value, section * 1000 + 7; section 3 gives 3007
      // for each.
      b.AppendInt32(counter, section * 1000 + 7);
    }
    b.AppendInt64("bytesIn", 123456789012LL * (section + 1)).AppendInt64("bytesOut", 98765432109LL * (section + 1));
    b.Close();
    b.OpenDocument("latency").AppendDouble("avg", 1.5 * section).AppendDouble("p99", 17.25 * section).Close();
    b.OpenArray("histogram");
    // Array elements take no key; the values are bucket * section, so section 0 gives twelve
    // zeros.
    for (int bucket = 0; bucket < 12; ++bucket) b.AppendInt32(bucket * section);
    b.Close();
    b.OpenArray("members");
    for (int member = 0; member < 2; ++member) {
      b.OpenDocument().AppendString("host", vantrel::Sprintf("member-%d.example.internal", member));
      b.AppendInt32("state", member + 1).AppendBool("self", member == 0).AppendNull("lastError").Close();
    }
    b.Close();
    // Three nested documents closed by the three Close calls in turn, innermost first.
    b.OpenDocument("deep")
        .OpenDocument("deeper")
        .OpenDocument("deepest")
        .AppendInt64("value", section)
        .Close()
        .Close()
        .Close();
    // Closes the section document opened at the top of this loop iteration.
    b.Close();
  }
  return b.Finish().value;
}

// One measured operation: the best of several rounds, so that a busy machine disturbs the figure less.
struct Measure {
  std::function<void()> op;
  // Starts far above any real figure, so the first round's time always replaces it through
  // std::min.
  double best_seconds_per_op = 1e9;
};

// Rounds of about 0.1 s per operation, taken in turn, so that both sides of a ratio see the same load.
void Run(std::vector<Measure>& measures, int rounds) {
  using Clock = std::chrono::steady_clock;
  for (Measure& m : measures) {
    // Twenty untimed calls per operation before any round, so the first timed round does not pay
    // for first use.
    for (int warm = 0; warm < 20; ++warm) m.op();
  }
  // Rounds are the outer loop and operations the inner one, so every operation gets a slice of
  // each round and a burst of outside load tends to fall on all of them.
  for (int round = 0; round < rounds; ++round) {
    for (Measure& m : measures) {
      size_t iterations = 0;
      const auto start = Clock::now();
      auto elapsed = Clock::duration::zero();
      // The clock is read once per batch of 20 calls, and batches continue until at least 100 ms
      // have passed; if 20000 calls take 0.1 s, this round's figure is 5 microseconds per call.
      do {
        for (int i = 0; i < 20; ++i) m.op();
        iterations += 20;
        elapsed = Clock::now() - start;
      } while (elapsed < std::chrono::milliseconds(100));
      m.best_seconds_per_op =
          std::min(m.best_seconds_per_op, std::chrono::duration<double>(elapsed).count() / iterations);
    }
  }
}

}  // namespace

int main() {
  const std::string bytes = SampleDocument();
  const std::vector<uint8_t> byte_vector(bytes.begin(), bytes.end());
  // The sample is decoded once up front so the encode measurement has a document to encode, and a
  // sample that does not decode stops the run before any timing.
  auto [doc, err] = vexo::bson::Document::Decode(bytes);
  if (err) {
    std::fputs(vantrel::Sprintf("sample does not decode: %v\n", err).c_str(), stderr);
    return 1;
  }
  // nlohmann's document is parsed from the same bytes, so both encoders write the same content.
  const nlohmann::json json_doc = nlohmann::json::from_bson(byte_vector);

  // The order here is fixed: mb_per_second below reads these entries by index 0 to 4.
  std::vector<Measure> measures = {
      {[&] {
        auto decoded = vexo::bson::Document::Decode(bytes);
        // Keeps the result alive so the call is not optimised away.
        benchmark::DoNotOptimize(decoded);
      }},
      {[&] {
        auto encoded = doc.Encode();
        benchmark::DoNotOptimize(encoded);
      }},
      {[&] {
        auto validated = vexo::bson::Validate(bytes);
        benchmark::DoNotOptimize(validated);
      }},
      {[&] {
        auto decoded = nlohmann::json::from_bson(byte_vector);
        benchmark::DoNotOptimize(decoded);
      }},
      {[&] {
        auto encoded = nlohmann::json::to_bson(json_doc);
        benchmark::DoNotOptimize(encoded);
      }},
  };
  Run(measures, 7);
  auto mb_per_second = [&](size_t i) {
    // Throughput is the document's byte count over the best time per operation; 20000 bytes at 10
    // microseconds per operation is 2000 MB/s.
    return static_cast<double>(bytes.size()) / measures[i].best_seconds_per_op / 1e6;
  };
  const double our_decode = mb_per_second(0);
  const double our_encode = mb_per_second(1);
  const double our_validate = mb_per_second(2);
  const double their_decode = mb_per_second(3);
  const double their_encode = mb_per_second(4);

  std::string report;
  report += vantrel::Sprintf("BSON codec, %d-byte document, %d cores; each figure single-threaded, best of 7 rounds\n",
                             bytes.size(), std::thread::hardware_concurrency());
  report += vantrel::Sprintf("  decode (free-form):  ours %8.0f MB/s   nlohmann %8.0f MB/s   ratio %0.1fx\n",
                             our_decode, their_decode, our_decode / their_decode);
  report += vantrel::Sprintf("  encode (free-form):  ours %8.0f MB/s   nlohmann %8.0f MB/s   ratio %0.1fx\n",
                             our_encode, their_encode, our_encode / their_encode);
  report += vantrel::Sprintf("  validate (raw):      ours %8.0f MB/s\n", our_validate);
  std::fputs(report.c_str(), stdout);
  return 0;
}
