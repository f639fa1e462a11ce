/*
 * Runs the pooled zlib service. Each worker thread owns one ZlibWriter, and a ZlibReader made on
 * its first decompression, and serves requests from two unbuffered queues it shares with
 * PoolingZlibCompressor. A caller's Request sends a compressorRequest carrying its own one-slot
 * reply queue, then blocks until the worker's compressorResult arrives. OutputBuffer and
 * InputSlices connect a z_stream to std::string output that grows on demand and to inputs longer
 * than zlib's 32-bit counters. A writer failure ends the deflate state so the next request
 * rebuilds it. Close stops each worker through its quit queue, then closes the request queues.
 */
#include "monitoring-agent/components/link/compressor.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <optional>
#include <utility>

#include "monitoring-agent/components/settings/log_level.h"
#include "vantrel/worker.h"

namespace components {
namespace {

// With deflateInit2 and inflateInit2, 15 window bits selects the zlib wrapper (header plus
// Adler-32 trailer) and a 32 KiB window. The writer and the reader use the same value.
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;
constexpr size_t kMinOutputBytes = 64 * 1024;
// zlib counts bytes in 32-bit fields: longer inputs go in slices.
constexpr size_t kMaxSliceBytes = size_t{1} << 30;

// Uses the stream's own message when zlib set one, and otherwise the library text for the return
// code.
vantrel::Error ZlibError(const z_stream& stream, int code) {
  return vantrel::Errorf("zlib: %s", stream.msg != nullptr ? stream.msg : zError(code));
}

// The output of one stream, grown as zlib asks for room, up to a limit.
class OutputBuffer {
 public:
  // The first size is at least one byte and at most the limit. zlib is offered at most UINT_MAX
  // bytes at a time because avail_out is 32-bit.
  OutputBuffer(z_stream& stream, size_t initial, size_t limit) : stream_(stream), limit_(limit) {
    bytes_.resize(std::min(std::max(initial, size_t{1}), limit_));
    stream_.next_out = reinterpret_cast<Bytef*>(bytes_.data());
    stream_.avail_out = static_cast<uInt>(std::min<size_t>(bytes_.size(), UINT_MAX));
  }

  // Room for zlib to write into; false once the output has reached the limit.
  bool MakeRoom() {
    if (stream_.avail_out > 0) return true;
    // If room is left there is nothing to do. If output has reached the limit, no more room is
    // given. A buffer larger than UINT_MAX can still hold space past next_out that was never
    // offered, and that space is handed over without resizing.
    const size_t produced = Produced();
    if (produced >= limit_) return false;
    if (produced < bytes_.size()) {
      stream_.avail_out = static_cast<uInt>(std::min<size_t>(bytes_.size() - produced, UINT_MAX));
      return true;
    }
    // Otherwise the buffer doubles, to at least 64 KiB and at most the limit; for example, a full
    // 1000-byte buffer grows to 65536. resize may move the bytes, so next_out is rebuilt from the
    // new data pointer plus what was already produced.
    bytes_.resize(std::min(std::max(bytes_.size() * 2, kMinOutputBytes), limit_));
    stream_.next_out = reinterpret_cast<Bytef*>(bytes_.data()) + produced;
    stream_.avail_out = static_cast<uInt>(std::min<size_t>(bytes_.size() - produced, UINT_MAX));
    return true;
  }

  size_t Produced() const {
    return static_cast<size_t>(stream_.next_out - reinterpret_cast<const Bytef*>(bytes_.data()));
  }

  std::string Take() {
    bytes_.resize(Produced());
    return std::move(bytes_);
  }

 private:
  z_stream& stream_;
  size_t limit_;
  std::string bytes_;
};

// Hands the input to zlib one slice at a time.
class InputSlices {
 public:
  InputSlices(z_stream& stream, std::string_view in) : stream_(stream), rest_(in) {
    // A previous stream may have left bytes behind (trailing data, a failure).
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    Next();
  }

  // Moves to the next slice when zlib has taken the current one; false when nothing is left.
  bool Next() {
    // zlib still holds part of the current slice. The next slice is loaded only once avail_in is
    // zero, so no byte is skipped or handed over twice.
    if (stream_.avail_in > 0) return true;
    if (rest_.empty()) return false;
    const size_t n = std::min(rest_.size(), kMaxSliceBytes);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest_.data()));
    stream_.avail_in = static_cast<uInt>(n);
    rest_.remove_prefix(n);
    return true;
  }

 private:
  z_stream& stream_;
  std::string_view rest_;
};

// One deflate state, reset for every stream. After a failure it is ended and made anew on the next use.
class ZlibWriter {
 public:
  explicit ZlibWriter(int64_t level) : level_(level) {}
  ZlibWriter(const ZlibWriter&) = delete;
  ZlibWriter& operator=(const ZlibWriter&) = delete;
  ~ZlibWriter() { End(); }

  vantrel::Error Init() {
    if (level_ < Z_DEFAULT_COMPRESSION || level_ > Z_BEST_COMPRESSION) {
      return vantrel::Errorf("zlib: invalid compression level: %d", level_);
    }
    stream_ = z_stream{};
    const int code =
        deflateInit2(&stream_, static_cast<int>(level_), Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return ZlibError(stream_, code);
    open_ = true;
    return nullptr;
  }

  // One complete stream of in: the input, a sync flush, then the final block and the Adler-32 trailer.
  vantrel::Result<std::string> Compress(std::string_view in) {
    // After a failure, Fail has ended the state, so it is made anew here. Otherwise deflateReset
    // starts a new stream on the existing state.
    if (!open_) {
      if (vantrel::Error err = Init()) return Fail(err);
    } else if (const int code = deflateReset(&stream_); code != Z_OK) {
      return Fail(ZlibError(stream_, code));
    }
    try {
      // Output starts at deflateBound for the whole input plus 16 bytes, with no limit; MakeRoom
      // grows it if the flushes need more. Allocation exceptions become errors in the catch below.
      OutputBuffer out(stream_, deflateBound(&stream_, in.size()) + 16, SIZE_MAX);
      InputSlices input(stream_, in);
      // Each slice of at most 1 GiB is deflated until zlib has taken all of it. An empty input
      // runs no slice and yields only the flush and the end of the stream.
      while (input.Next()) {
        if (vantrel::Error err = Run(Z_NO_FLUSH, out)) return Fail(err);
      }
      if (vantrel::Error err = Run(Z_SYNC_FLUSH, out)) return Fail(err);
      if (vantrel::Error err = Run(Z_FINISH, out)) return Fail(err);
      return {out.Take(), nullptr};
    } catch (const std::exception& e) {
      return Fail(vantrel::Errorf("zlib: %s", e.what()));
    }
  }

 private:
  // Calls deflate until the current input is taken and, for a flush, until everything is written out.
  vantrel::Error Run(int flush, OutputBuffer& out) {
    for (;;) {
      // The writer's buffer has no limit, so MakeRoom cannot refuse here and its result is not
      // checked.
      out.MakeRoom();
      const int code = deflate(&stream_, flush);
      if (code == Z_STREAM_END && flush == Z_FINISH) return nullptr;
      // Z_BUF_ERROR means deflate could make no progress. For input or a sync flush with nothing
      // left to take, that is the normal end. With output room still free it is an error. With no
      // room, the loop makes room and calls deflate again.
      if (code == Z_BUF_ERROR) {
        // Nothing left to do for this input or flush.
        if (flush != Z_FINISH && stream_.avail_in == 0) return nullptr;
        if (stream_.avail_out > 0) return vantrel::NewError("zlib: deflate made no progress");
        continue;
      }
      if (code != Z_OK) return ZlibError(stream_, code);
      // For Z_NO_FLUSH and Z_SYNC_FLUSH the call is complete once all input is taken and output
      // room remains. Z_FINISH keeps looping until Z_STREAM_END.
      if (flush != Z_FINISH && stream_.avail_in == 0 && stream_.avail_out > 0) return nullptr;
    }
  }

  vantrel::Result<std::string> Fail(vantrel::Error err) {
    End();
    // Ending the state makes the next Compress rebuild it. The reply carries an empty string.
    return {"", vantrel::NewStackError("%v", err)};
  }

  void End() {
    if (open_) deflateEnd(&stream_);
    open_ = false;
  }

  int64_t level_;
  z_stream stream_{};
  bool open_ = false;
};

// inflate reads the header only once it runs; checking it first keeps a bad header apart from bad data.
vantrel::Error CheckZlibHeader(std::string_view in) {
  // Checks the low nibble of the first byte for the deflate method and its high nibble for a
  // window of at most 32 KiB. The two bytes, read as one big-endian number, must be a multiple of
  // 31. The preset-dictionary bit must be clear, since no dictionary is ever supplied. For
  // example, 0x78 0x9C passes: method 8, window nibble 7, and 0x789C = 30876 = 31 × 996.
  if (in.size() < 2) return vantrel::NewError("zlib: input too short for a header");
  const auto cmf = static_cast<uint8_t>(in[0]);
  const auto flg = static_cast<uint8_t>(in[1]);
  if ((cmf & 0x0F) != Z_DEFLATED) return vantrel::Errorf("zlib: invalid header: compression method %d", cmf & 0x0F);
  if ((cmf >> 4) > 7) return vantrel::Errorf("zlib: invalid header: window size %d", cmf >> 4);
  if ((cmf * 256 + flg) % 31 != 0) return vantrel::NewError("zlib: invalid header: check bits");
  if ((flg & 0x20) != 0) return vantrel::NewError("zlib: invalid header: preset dictionary required");
  return nullptr;
}

// One inflate state, made by the first decompression and reset for every later one.
class ZlibReader {
 public:
  ZlibReader() = default;
  ZlibReader(const ZlibReader&) = delete;
  ZlibReader& operator=(const ZlibReader&) = delete;
  ~ZlibReader() { inflateEnd(&stream_); }

  // A reader positioned on in, whose header is checked.
  static vantrel::Result<std::unique_ptr<ZlibReader>> New(std::string_view in) {
    if (vantrel::Error err = CheckZlibHeader(in)) return {nullptr, err};
    auto reader = std::make_unique<ZlibReader>();
    const int code = inflateInit2(&reader->stream_, kWindowBits);
    if (code != Z_OK) return {nullptr, ZlibError(reader->stream_, code)};
    return {std::move(reader), nullptr};
  }

  // The reset comes first, so the reader is back at a stream start even when this input's header
  // is rejected.
  vantrel::Error Reset(std::string_view in) {
    if (const int code = inflateReset(&stream_); code != Z_OK) return ZlibError(stream_, code);
    return CheckZlibHeader(in);
  }

  // Inflates the whole stream at the start of in; what follows its trailer is ignored.
  vantrel::Result<std::string> ReadAll(std::string_view in, size_t limit) {
    try {
      // The first guess is four times the input. The test is written as in.size() > limit / 4 so
      // the product cannot overflow. For example, 1 KiB of input gives 4 KiB, which is raised to
      // 64 KiB below, while 100 MiB of input with a 256 MiB limit gives the whole limit.
      const size_t guess = in.size() > limit / 4 ? limit : in.size() * 4;
      // The buffer may reach limit + 1 bytes, one past the cap, and that extra byte is how output
      // beyond the cap is detected. SIZE_MAX is kept as is because adding one would wrap to zero.
      OutputBuffer out(stream_, std::max(guess, kMinOutputBytes), limit == SIZE_MAX ? limit : limit + 1);
      InputSlices input(stream_, in);
      for (;;) {
        const bool more_input = input.Next();
        // MakeRoom refuses only once limit + 1 bytes are out, which means the stream already
        // exceeds the cap.
        if (!out.MakeRoom()) return {"", TooLong(limit)};
        const int code = inflate(&stream_, Z_NO_FLUSH);
        if (code == Z_STREAM_END) break;
        if (code == Z_OK) continue;
        // No progress with no input left means the stream stopped before its trailer. With input
        // still left, Z_BUF_ERROR only signals full output, and the next round makes room.
        if (code == Z_BUF_ERROR && !more_input) return {"", vantrel::NewError("zlib: unexpected end of stream")};
        if (code == Z_BUF_ERROR) continue;
        return {"", ZlibError(stream_, code)};
      }
      // A stream that ends at exactly limit + 1 bytes never met MakeRoom's refusal, so the cap is
      // checked again here. For example, with a limit of 10, an output of 11 bytes fails here.
      if (out.Produced() > limit) return {"", TooLong(limit)};
      return {out.Take(), nullptr};
    } catch (const std::exception& e) {
      return {"", vantrel::Errorf("zlib: %s", e.what())};
    }
  }

 private:
  static vantrel::Error TooLong(size_t limit) {
    return vantrel::Errorf("zlib: output exceeds %d bytes", static_cast<uint64_t>(limit));
  }

  z_stream stream_{};
};

}  // namespace

class poolingZlibCompressorSync {
 public:
  poolingZlibCompressorSync(vantrel::ChanPtr<compressorRequest> compress,
                            vantrel::ChanPtr<compressorRequest> decompress, std::unique_ptr<ZlibWriter> writer,
                            vantrel::Logger logger, size_t maxDecompressedBytes)
      : compressCh(std::move(compress)),
        decompressCh(std::move(decompress)),
        zlibWriter(std::move(writer)),
        Logger(std::move(logger)),
        maxDecompressedBytes_(maxDecompressedBytes) {}

  // Serves requests until a message arrives on quitCh.
  void Run() {
    for (;;) {
      vantrel::Received<compressorRequest> compress;
      vantrel::Received<compressorRequest> decompress;
      vantrel::Received<bool> quit;
      // chosen tells which receive completed. Each request taken is answered by exactly one Reply.
      // Any other outcome, such as a quit message or a receive that is not ok, frees both zlib
      // states and ends the thread.
      const int chosen = vantrel::Select(vantrel::Recv(compressCh, &compress), vantrel::Recv(decompressCh, &decompress),
                                         vantrel::Recv(quitCh, &quit));
      if (chosen == 0 && compress.ok()) {
        Reply(*compress.value, zlibWriter->Compress(compress.value->In));
      } else if (chosen == 1 && decompress.ok()) {
        Reply(*decompress.value, HandleDecompress(decompress.value->In));
      } else {
        zlibWriter.reset();
        zlibReader.reset();
        return;
      }
    }
  }

  const vantrel::ChanPtr<compressorRequest> compressCh;
  const vantrel::ChanPtr<compressorRequest> decompressCh;
  // The channel has no buffer, so Close's Send waits until this worker takes it, which happens
  // after the request it is serving.
  const vantrel::ChanPtr<bool> quitCh = vantrel::MakeChan<bool>(0);

 private:
  static void Reply(const compressorRequest& request, vantrel::Result<std::string> result) {
    // ResultCh has one slot and receives only this reply, so the send does not wait on the
    // requester.
    request.ResultCh->Send(compressorResult{std::move(result.value), std::move(result.err)});
  }

  vantrel::Result<std::string> HandleDecompress(std::string_view in) {
    // The first decompression makes the reader and later ones reset it. A failed New leaves no
    // reader, so the next request tries New again. A failed reset or read keeps the reader for
    // reuse. The error prefix names the step that failed.
    if (zlibReader) {
      if (vantrel::Error err = zlibReader->Reset(in)) {
        return {"", vantrel::NewStackError("Failure during decompression reset: Err: %v", err)};
      }
    } else {
      auto [reader, err] = ZlibReader::New(in);
      if (err) return {"", vantrel::NewStackError("Failure during decompression reader: Err: %v", err)};
      zlibReader = std::move(reader);
    }
    auto [out, err] = zlibReader->ReadAll(in, maxDecompressedBytes_);
    if (err) return {"", vantrel::NewStackError("Failure during decompression: Err: %v", err)};
    return {std::move(out), nullptr};
  }

  std::unique_ptr<ZlibWriter> zlibWriter;
  std::unique_ptr<ZlibReader> zlibReader;
  const vantrel::Logger Logger;
  const size_t maxDecompressedBytes_;
};

PoolingZlibCompressor::PoolingZlibCompressor(vantrel::Logger logger, size_t workers)
    : compressCh(vantrel::MakeChan<compressorRequest>(0)),
      decompressCh(vantrel::MakeChan<compressorRequest>(0)),
      Logger(std::move(logger)) {
  // A count beyond what the process could start is refused by the thread start, not by the allocator.
  syncs.reserve(std::min<size_t>(workers, 4096));
}

PoolingZlibCompressor::~PoolingZlibCompressor() { Close(); }

vantrel::Error PoolingZlibCompressor::Close() {
  // exchange lets only the first call stop the workers. A later call, such as the destructor's
  // after an explicit Close, returns at once.
  if (closed.exchange(true)) return nullptr;
  // Each quit Send waits for its worker to take it, so workers stop one after another. Closing the
  // queues afterwards makes later Requests fail at their Send.
  for (const auto& sync : syncs) sync->quitCh->Send(true);
  compressCh->Close();
  decompressCh->Close();
  return nullptr;
}

vantrel::Result<std::string> PoolingZlibCompressor::Compress(std::string_view in) { return Request(*compressCh, in); }

vantrel::Result<std::string> PoolingZlibCompressor::Decompress(std::string_view in) {
  return Request(*decompressCh, in);
}

vantrel::Result<std::string> PoolingZlibCompressor::Request(vantrel::Chan<compressorRequest>& queue,
                                                            std::string_view in) {
  auto resultCh = vantrel::MakeChan<compressorResult>(1);
  // Send waits until a worker takes the request. With unbuffered queues only an idle worker can
  // take it, which caps concurrent work at the pool size.
  if (queue.Send(compressorRequest{resultCh, in}) != vantrel::SendStatus::Sent) {
    return {"", vantrel::NewStackError("The compressor service is closed")};
  }
  // Every request a worker takes gets one Reply in Run, so the optional is read without a check.
  std::optional<compressorResult> result = resultCh->Receive();
  return {std::move(result->Out), std::move(result->Err)};
}

vantrel::Result<std::shared_ptr<PoolingZlibCompressor>> NewPoolingZlibCompressor(
    int64_t numCompressors, int64_t level, std::vector<vantrel::AppenderPtr> appenders, size_t maxDecompressedBytes) {
  if (numCompressors < 1) {
    return {nullptr,
            vantrel::NewStackError("Fatal: cannot start %d compressor handlers: at least 1 is needed", numCompressors)};
  }
  vantrel::Logger logger = DefaultLogger("services.compressor", appenders);
  logger.Logf(vantrel::Level::Info, "Starting %d compressor handlers", numCompressors);
  // new is used instead of make_shared because the constructor is private and only this friend may
  // call it.
  std::shared_ptr<PoolingZlibCompressor> service(
      new PoolingZlibCompressor(std::move(logger), static_cast<size_t>(numCompressors)));
  for (int64_t i = 0; i < numCompressors; ++i) {
    auto writer = std::make_unique<ZlibWriter>(level);
    // Every writer gets the same level, so a bad level fails on the first writer, before any
    // thread starts. A later failure has Close stop the workers already running.
    if (vantrel::Error err = writer->Init()) {
      service->Close();
      return {nullptr, vantrel::NewStackError("Fatal: cannot create zlib writer. Err: `%v`", err)};
    }
    // The sync is also held by its thread's lambda, so it stays alive as long as that thread runs.
    auto sync = std::make_shared<poolingZlibCompressorSync>(
        service->compressCh, service->decompressCh, std::move(writer),
        DefaultLogger(vantrel::Sprintf("services.compressor.sync-%d", i), appenders), maxDecompressedBytes);
    service->syncs.push_back(sync);
    vantrel::StartThread(vantrel::Sprintf("compressor-%d", i), [sync] { sync->Run(); });
  }
  return {std::move(service), nullptr};
}

}  // namespace components
