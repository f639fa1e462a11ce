// Doubles of the marshaler and the compression service for the packaging-failure paths: they do the real work
// (the codec, zlib at the default level on the caller's thread), count their calls and fail the n-th one.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "tests/support/body_decoder.h"
#include "vantrel/errors.h"

namespace testsupport {

// Call numbers count from 1; 0 never fails.
class FakeMarshaler final : public components::Marshaler {
 public:
  explicit FakeMarshaler(int failEncodeAt = 0, vantrel::Error failure = vantrel::NewError("fake marshaler failure"))
      : failEncodeAt_(failEncodeAt), failure_(std::move(failure)) {}

  vantrel::Error Decode(std::string_view bytes, components::BsonTarget target) override {
    ++decodes;
    return real_.Decode(bytes, target);
  }
  vantrel::Result<std::string> Encode(components::BsonSource value) override {
    if (++encodes == failEncodeAt_) return {"", failure_};
    return real_.Encode(value);
  }

  const vantrel::Error& failure() const { return failure_; }
  std::atomic<int> encodes{0};
  std::atomic<int> decodes{0};

 private:
  const int failEncodeAt_;
  const vantrel::Error failure_;
  components::BasicMarsher real_;
};

class FakeCompressor final : public components::Compressor {
 public:
  explicit FakeCompressor(int failCompressAt = 0, vantrel::Error failure = vantrel::NewError("fake compressor failure"))
      : failCompressAt_(failCompressAt), failure_(std::move(failure)) {}

  vantrel::Error Close() override { return nullptr; }
  vantrel::Result<std::string> Compress(std::string_view in) override {
    if (++compresses == failCompressAt_) return {"", failure_};
    return {Deflate(in), nullptr};
  }
  vantrel::Result<std::string> Decompress(std::string_view in) override {
    ++decompresses;
    return Inflate(in);
  }

  const vantrel::Error& failure() const { return failure_; }
  std::atomic<int> compresses{0};
  std::atomic<int> decompresses{0};

 private:
  const int failCompressAt_;
  const vantrel::Error failure_;
};

}  // namespace testsupport
