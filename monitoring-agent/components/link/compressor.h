// The compression service: byte strings to one complete zlib stream (RFC 1950) and back, served by a fixed pool
// of workers. Each worker owns one deflate and one inflate state for its whole life and resets them per
// request, so no compression state is built per payload, and at most numCompressors compressions run at once
// whatever the number of callers: the request queues have no buffer, so a request is taken only by an idle
// worker.
//
// Decompression checks the two-byte zlib header itself (inflate would read it only once it runs), so a bad
// header is told apart from bad data: "Failure during decompression reader: Err: %v" while the worker has no
// inflate state yet, "Failure during decompression reset: Err: %v" once it has one, and "Failure during
// decompression: Err: %v" for corrupt data, a wrong checksum, a truncated stream or an output beyond the cap.
// Bytes after the Adler-32 trailer are ignored: the stream before them is complete and checked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/chan.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"

namespace components {

class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual vantrel::Error Close() = 0;
  virtual vantrel::Result<std::string> Compress(std::string_view in) = 0;
  virtual vantrel::Result<std::string> Decompress(std::string_view in) = 0;
};

// Decompress fails rather than produce more than this: a small stream can inflate to gigabytes.
inline constexpr size_t kMaxDecompressedBytes = size_t{256} << 20;

struct compressorResult {
  std::string Out;
  vantrel::Error Err;
};

struct compressorRequest {
  // Made by the requester for this one request, with room for the reply so that the worker never waits.
  vantrel::ChanPtr<compressorResult> ResultCh;
  // The requester's bytes; it waits for the reply, so they outlive the request.
  std::string_view In;
};

class poolingZlibCompressorSync;

class PoolingZlibCompressor final : public Compressor {
 public:
  // Closes the service unless Close already did.
  ~PoolingZlibCompressor() override;

  // Ends each worker in turn, waiting for a busy one to finish its request. Later requests fail at once.
  // Always returns no error.
  vantrel::Error Close() override;
  vantrel::Result<std::string> Compress(std::string_view in) override;
  vantrel::Result<std::string> Decompress(std::string_view in) override;

  // The queue the workers take compression requests from. A request put here directly whose reply queue is
  // already full holds the worker that takes it until the reply queue is drained: tests use it.
  const vantrel::ChanPtr<compressorRequest>& CompressQueue() const { return compressCh; }

 private:
  friend vantrel::Result<std::shared_ptr<PoolingZlibCompressor>> NewPoolingZlibCompressor(
      int64_t numCompressors, int64_t level, std::vector<vantrel::AppenderPtr> appenders, size_t maxDecompressedBytes);

  PoolingZlibCompressor(vantrel::Logger logger, size_t workers);
  vantrel::Result<std::string> Request(vantrel::Chan<compressorRequest>& queue, std::string_view in);

  vantrel::ChanPtr<compressorRequest> compressCh;
  vantrel::ChanPtr<compressorRequest> decompressCh;
  std::vector<std::shared_ptr<poolingZlibCompressorSync>> syncs;
  vantrel::Logger Logger;
  std::atomic<bool> closed{false};
};

// Logs "Starting %d compressor handlers" on the logger "services.compressor" and starts numCompressors workers,
// each with a deflate state at level (-1, the library default, or 0 to 9). A level outside that range gives no
// service and a StackError "Fatal: cannot create zlib writer. Err: `%v`"; a numCompressors below 1 gives no
// service and a StackError, since no request could ever be served. Decompression output is capped at
// maxDecompressedBytes.
vantrel::Result<std::shared_ptr<PoolingZlibCompressor>> NewPoolingZlibCompressor(
    int64_t numCompressors, int64_t level, std::vector<vantrel::AppenderPtr> appenders,
    size_t maxDecompressedBytes = kMaxDecompressedBytes);

}  // namespace components
