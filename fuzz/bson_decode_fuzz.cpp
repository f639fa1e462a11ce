// libFuzzer target for the BSON decoder (built by scripts/run-fuzz). Any input must be decoded or refused
// without a crash or a read past the buffer, and:
// - the validator and the free-form decoder accept exactly the same input;
// - accepted input encodes back to the very same bytes;
// - every top-level element survives the raw-value path unchanged;
// - typed record decoding never crashes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/bson/bson.h"

namespace {

using namespace vexo::bson;

struct Inner {
  int64_t count = 0;
  std::optional<std::vector<int64_t>> types;
};

vantrel::Error DecodeField(Inner& r, const ElementView& e) {
  if (e.key() == "count") return Read(e, r.count);
  if (e.key() == "types") return Read(e, r.types);
  return nullptr;
}

struct Outer {
  std::string host;
  int32_t port = 0;
  bool ssl = false;
  double ratio = 0;
  Time when;
  ObjectId id;
  Binary payload;
  RawDocument raw;
  RawValue any;
  Document free_form;
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, RawDocument> by_name;
};

vantrel::Error DecodeField(Outer& r, const ElementView& e) {
  if (e.key() == "host") return Read(e, r.host);
  if (e.key() == "port") return Read(e, r.port);
  if (e.key() == "ssl") return Read(e, r.ssl);
  if (e.key() == "ratio") return Read(e, r.ratio);
  if (e.key() == "when") return Read(e, r.when);
  if (e.key() == "id") return Read(e, r.id);
  if (e.key() == "payload") return Read(e, r.payload);
  if (e.key() == "raw") return Read(e, r.raw);
  if (e.key() == "any") return Read(e, r.any);
  if (e.key() == "doc") return Read(e, r.free_form);
  if (e.key() == "inner") return Read(e, r.inner);
  if (e.key() == "list") return Read(e, r.list);
  if (e.key() == "byName") return Read(e, r.by_name);
  return nullptr;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bson fuzz property broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const vantrel::Error validate_err = Validate(bytes);
  auto [doc, decode_err] = Document::Decode(bytes);
  if ((validate_err == nullptr) != (decode_err == nullptr)) Fail("validator and decoder disagree");

  Outer record;
  const vantrel::Error record_err = DecodeRecord(bytes, record);
  if (validate_err && !record_err) Fail("record decoded from invalid input");

  if (decode_err) return 0;

  auto [again, encode_err] = doc.Encode();
  if (encode_err) Fail("accepted input does not encode");
  if (again != bytes) Fail("decode then encode changed the bytes");

  ElementReader reader(DocumentView::Make(bytes).value);
  ElementView element;
  DocumentBuilder copy;
  while (reader.Next(element)) {
    auto [value, value_err] = Value::FromRaw(RawValue::FromElement(element));
    if (value_err) Fail("raw value of an accepted element does not decode");
    copy.AppendValue(element.key(), value);
  }
  if (reader.err()) Fail("reader refused accepted input");
  auto [copied, copy_err] = copy.Finish();
  if (copy_err || copied != bytes) Fail("element-wise copy changed the bytes");
  return 0;
}
