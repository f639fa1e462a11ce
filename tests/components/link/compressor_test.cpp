/*
 * Tests the pooling zlib compressor service in several ways: round trips at several levels, the
 * exact frame bytes each level writes, refusals at start-up and the log record they leave, the
 * error families Decompress reports, the cap on decompressed size, and behaviour after Close. Most
 * tests build their service through the fixture's Start, which sends logging to a capturing
 * appender, and close it at the end. Inputs come from seeded generators, so the same test always
 * uses the same bytes. The expected Adler-32 trailer is computed with zlib itself, not through the
 * service.
 */
#include "monitoring-agent/components/link/compressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"

namespace components {
namespace {

using testsupport::CapturingAppender;

// Returns the Message of a StackError so tests can compare the exact text. Any other error, or
// nil, yields a marker string, so a failed assertion prints something readable instead of
// dereferencing a failed cast.
std::string StackMessage(const vantrel::Error& err) {
  auto stack = std::dynamic_pointer_cast<const vantrel::StackError>(err);
  return stack ? stack->Message : "not a StackError: " + (err ? err->Error() : std::string("<nil>"));
}

// Text that compresses like a status document: words and changing numbers.
std::string Compressible(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"opcounters", "insert",  "query",   "update",   "connections", "current",
                                       "available",  "network", "bytesIn", "bytesOut", "mem",         "resident"};
  std::string out;
  uint32_t state = seed;
  while (out.size() < size) {
    // Linear congruential step, so a given seed always yields the same text and a failure seen
    // once can be reproduced.
    state = state * 1664525u + 1013904223u;
    // state % 12 picks one of the twelve words, and the repeated vocabulary is what gives deflate
    // something to shrink.
    out += kWords[state % 12];
    out += ':';
    out += std::to_string(state >> 12);
    out += ',';
  }
  // Cuts the last entry mid-token so the result is exactly size bytes; for example, size 1 gives
  // only the first character of the first word.
  out.resize(size);
  return out;
}

// Each byte is the top 8 bits of a fresh generator state, so there are no repeated words for
// deflate to exploit and the output stays close to the input size.
std::string Incompressible(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t state = seed;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// Most significant byte first, the order in which the zlib trailer stores the checksum; for
// example, 0x01020304 becomes the bytes 01 02 03 04.
std::string BigEndian32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// The inner call with a null buffer gives adler32's starting value, so the result is the checksum
// of data alone.
uint32_t Adler32(std::string_view data) {
  return static_cast<uint32_t>(
      adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

class CompressorTest : public testing::Test {
 protected:
  void SetUp() override { SetLogLevel(2); }

  // A creation error is recorded as a non-fatal failure, but the service is still returned,
  // possibly null, so the caller's next use shows the problem.
  std::shared_ptr<PoolingZlibCompressor> Start(int64_t workers, int64_t level = -1,
                                               size_t maxDecompressed = kMaxDecompressedBytes) {
    auto [service, err] = NewPoolingZlibCompressor(workers, level, {appender_}, maxDecompressed);
    EXPECT_EQ(err, nullptr) << (err ? err->Error() : "");
    return service;
  }

  // Shared by every Start call within one test, so its records hold the start line of each service
  // created there.
  std::shared_ptr<CapturingAppender> appender_ = std::make_shared<CapturingAppender>();
};

// Each level gets a fresh two-worker service. Every input is checked both with an independent
// inflater and with the service's own Decompress, covering empty, one byte, 20 KiB, 1 MiB and
// incompressible data.
TEST_F(CompressorTest, StreamsInflateToTheInputAtEveryLevel) {
  const std::string inputs[] = {"", "x", Compressible(20 * 1024, 1), Compressible(1 << 20, 2),
                                Incompressible(300 * 1024, 3)};
  for (int64_t level : {-1, 0, 1, 9}) {
    auto service = Start(2, level);
    for (const std::string& input : inputs) {
      auto [compressed, err] = service->Compress(input);
      ASSERT_EQ(err, nullptr) << level;
      auto [inflated, inflate_err] = testsupport::Inflate(compressed);
      ASSERT_EQ(inflate_err, nullptr) << level << " " << input.size();
      EXPECT_EQ(inflated, input) << level << " " << input.size();
      auto [back, back_err] = service->Decompress(compressed);
      ASSERT_EQ(back_err, nullptr);
      EXPECT_EQ(back, input);
    }
    EXPECT_EQ(service->Close(), nullptr);
  }
}

// The header names the level class; a sync flush (an empty stored block) precedes the final block; the
// trailer is the input's Adler-32.
TEST_F(CompressorTest, StreamFrameAtEachLevel) {
  struct Case {
    int64_t level;
    std::string header;
    std::string final_block;
  };
  // Levels 1 and 9 share the final block of -1 but differ from it in header; level 0 differs in
  // both.
  const Case cases[] = {
      {-1, "\x78\x9c", std::string("\x03\x00", 2)},
      {0, "\x78\x01", std::string("\x01\x00\x00\xff\xff", 5)},
      {1, "\x78\x01", std::string("\x03\x00", 2)},
      {9, "\x78\xda", std::string("\x03\x00", 2)},
  };
  const std::string input = Compressible(5000, 7);
  // The tail an empty stored block leaves after a sync flush; the stream must contain it just
  // before the final block.
  const std::string sync_marker("\x00\x00\xff\xff", 4);
  for (const Case& c : cases) {
    auto service = Start(1, c.level);
    auto [compressed, err] = service->Compress(input);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(compressed.substr(0, 2), c.header) << c.level;
    // The expected tail joins the sync marker, the level's final block and the Adler-32 computed
    // here, so this one check pins the flush order, the final block and the trailer.
    EXPECT_TRUE(compressed.ends_with(sync_marker + c.final_block + BigEndian32(Adler32(input)))) << c.level;
    if (c.level == 0) {
      // At level 0 the data sits uncompressed in stored blocks, so all 5000 input bytes appear
      // verbatim in the output.
      EXPECT_NE(compressed.find(input), std::string::npos) << "stored blocks hold the input";
    }
    service->Close();
  }
}

// A bad level is rejected only when the writers are built, after the start line is logged. That is
// why exactly one Info record is expected, and why the error repeats the level as given, even one
// beyond 32 bits.
TEST_F(CompressorTest, RefusedLevelFailsAfterTheStartLine) {
  for (int64_t level : {10LL, -2LL, 1LL << 40}) {
    auto appender = std::make_shared<CapturingAppender>();
    auto [service, err] = NewPoolingZlibCompressor(3, level, {appender});
    EXPECT_EQ(service, nullptr);
    EXPECT_EQ(StackMessage(err), vantrel::Sprintf("Fatal: cannot create zlib writer. Err: `zlib: invalid compression "
                                                  "level: %d`",
                                                  level));
    const auto records = appender->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Prefix, "services.compressor");
    EXPECT_EQ(records[0]->Level, vantrel::Level::Info);
    EXPECT_EQ(records[0]->Message(), "Starting 3 compressor handlers");
  }
}

// The worker count is checked before anything is logged, so appender_ stays empty across all three
// attempts.
TEST_F(CompressorTest, WorkerCountBelowOneIsRefused) {
  for (int64_t workers : {0LL, -1LL, -(1LL << 40)}) {
    auto [service, err] = NewPoolingZlibCompressor(workers, -1, {appender_});
    EXPECT_EQ(service, nullptr);
    EXPECT_EQ(StackMessage(err),
              vantrel::Sprintf("Fatal: cannot start %d compressor handlers: at least 1 is needed", workers));
  }
  EXPECT_TRUE(appender_->records().empty());
}

TEST_F(CompressorTest, StartLineNamesTheWorkerCount) {
  auto service = Start(4);
  const auto records = appender_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Message(), "Starting 4 compressor handlers");
  service->Close();
}

// Expected outcome class of a malformed stream in DecompressionErrorFamilies.
enum class Family { HeaderError, ReadError, Fine };

// Bad streams on one worker: before the worker has an inflate state a bad header is a reader failure, after it
// a reset failure; bad data is a read failure either way; the worker stays usable.
TEST_F(CompressorTest, DecompressionErrorFamilies) {
  const std::string input = Compressible(4000, 9);
  const std::string good = testsupport::Deflate(input);
  std::string bad_fcheck = good;
  // Changes the second header byte so the header's check no longer holds.
  bad_fcheck[1] = static_cast<char>(bad_fcheck[1] + 1);
  std::string flipped_adler = good;
  // Flips every bit of the last byte, which belongs to the Adler-32 trailer, so only the final
  // checksum comparison can catch it.
  flipped_adler.back() = static_cast<char>(flipped_adler.back() ^ 0xff);
  // 0x78 0xbb passes the check bits and asks for a preset dictionary (id 1).
  const std::string fdict = std::string("\x78\xbb\x00\x00\x00\x01", 6) + good.substr(2);
  const std::string bad_block = std::string("\x78\x9c\xff\xff\xff", 5);
  struct Case {
    const char* name;
    std::string stream;
    Family family;
  };
  const Case cases[] = {
      {"not zlib", "plain text, not a zlib stream", Family::HeaderError},
      {"empty", "", Family::HeaderError},
      {"one byte", "\x78", Family::HeaderError},
      {"bad FCHECK", bad_fcheck, Family::HeaderError},
      {"FDICT set", fdict, Family::HeaderError},
      {"method 7", std::string("\x77\x9c", 2) + good.substr(2), Family::HeaderError},
      {"header only", good.substr(0, 2), Family::ReadError},
      {"truncated", good.substr(0, good.size() / 2), Family::ReadError},
      {"trailer cut", good.substr(0, good.size() - 1), Family::ReadError},
      {"flipped Adler-32", flipped_adler, Family::ReadError},
      {"bad block type", bad_block, Family::ReadError},
      {"trailing bytes ignored", good + "trailing", Family::Fine},
  };
  // A fresh one-worker service per case makes the first Decompress the worker's first. The second
  // round runs after a good stream has given the worker an inflate state, and the header-error
  // text differs between the two rounds.
  for (const Case& c : cases) {
    auto service = Start(1);
    for (bool has_reader : {false, true}) {
      if (has_reader) {
        // Primes the single worker's reader, so in this round a bad header fails on the reset
        // path.
        ASSERT_EQ(service->Decompress(good).err, nullptr) << c.name;
      }
      auto [out, err] = service->Decompress(c.stream);
      switch (c.family) {
        case Family::HeaderError:
          EXPECT_EQ(out, "") << c.name;
          EXPECT_TRUE(StackMessage(err).starts_with(has_reader ? "Failure during decompression reset: Err: zlib: "
                                                               : "Failure during decompression reader: Err: zlib: "))
              << c.name << " " << has_reader << ": " << StackMessage(err);
          break;
        case Family::ReadError:
          EXPECT_EQ(out, "") << c.name;
          EXPECT_TRUE(StackMessage(err).starts_with("Failure during decompression: Err: zlib: "))
              << c.name << ": " << StackMessage(err);
          break;
        case Family::Fine:
          EXPECT_EQ(err, nullptr) << c.name;
          EXPECT_EQ(out, input) << c.name;
          break;
      }
      // After each outcome a good stream must still decompress, showing that the failed call left
      // the worker usable.
      auto [again, again_err] = service->Decompress(good);
      EXPECT_EQ(again_err, nullptr) << c.name;
      EXPECT_EQ(again, input) << c.name;
    }
    service->Close();
  }
}

// With the cap at 1000, exactly 1000 output bytes pass, while 1001 fail with no partial output and
// with the cap named in the message.
TEST_F(CompressorTest, DecompressionStopsAtTheCap) {
  auto service = Start(1, -1, 1000);
  auto [at_cap, at_cap_err] = service->Decompress(testsupport::Deflate(std::string(1000, 'a')));
  EXPECT_EQ(at_cap_err, nullptr);
  EXPECT_EQ(at_cap.size(), 1000u);
  auto [over, over_err] = service->Decompress(testsupport::Deflate(std::string(1001, 'a')));
  EXPECT_EQ(over, "");
  EXPECT_EQ(StackMessage(over_err), "Failure during decompression: Err: zlib: output exceeds 1000 bytes");
  service->Close();
}

// A stream of 257 copies of one self-contained mebibyte of zeros: the default cap of 256 MiB stops it in the
// last copy, before the (absent) trailer is read.
TEST_F(CompressorTest, DefaultCapIs256MiB) {
  // size_t{256} << 20 is 268435456, the number in the expected message below.
  ASSERT_EQ(kMaxDecompressedBytes, size_t{256} << 20);
  z_stream stream{};
  // Negative window bits give raw deflate: no header and no trailer, so copies of the chunk can be
  // concatenated.
  ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1 << 20, '\0');
  // Room beyond deflateBound lets one deflate call emit the whole mebibyte.
  std::string chunk(deflateBound(&stream, zeros.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
  stream.avail_in = static_cast<uInt>(zeros.size());
  stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
  stream.avail_out = static_cast<uInt>(chunk.size());
  // Z_FULL_FLUSH ends the chunk on a byte boundary and resets the history, so each copy decodes
  // without the previous one. Without Z_FINISH, no copy is marked final.
  ASSERT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
  // All input was consumed in one call, so the chunk encodes the complete mebibyte.
  ASSERT_EQ(stream.avail_in, 0u);
  // Shrinks the buffer to the bytes deflate actually wrote.
  chunk.resize(chunk.size() - stream.avail_out);
  deflateEnd(&stream);

  // The same two header bytes as level 9 above, then 257 chunks: 257 MiB of output, one MiB past
  // the cap, and never a trailer.
  std::string bomb = "\x78\xda";
  for (int i = 0; i < 257; ++i) bomb += chunk;
  auto service = Start(1);
  auto [out, err] = service->Decompress(bomb);
  EXPECT_EQ(out, "");
  EXPECT_EQ(StackMessage(err), "Failure during decompression: Err: zlib: output exceeds 268435456 bytes");
  service->Close();
}

// Close is repeatable and returns nil both times. Afterwards both Compress and Decompress report
// errors, and Compress returns empty output.
TEST_F(CompressorTest, RequestsAfterCloseFail) {
  auto service = Start(2);
  EXPECT_EQ(service->Close(), nullptr);
  EXPECT_EQ(service->Close(), nullptr);
  auto [out, err] = service->Compress("data");
  EXPECT_EQ(out, "");
  EXPECT_NE(err, nullptr);
  EXPECT_NE(service->Decompress(testsupport::Deflate("data")).err, nullptr);
}

}  // namespace
}  // namespace components
