// What the fuzz targets of collected results share: packaging a result as its consumer does and reading the
// body back as the central server does.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "fuzz/fuzz_check.h"
#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/packageable.h"
#include "vexo/bson/bson.h"

namespace fuzz {

// One zlib compressor for the whole run: its worker is started once.
inline components::Compressor& SharedCompressor() {
  static const std::shared_ptr<components::Compressor> compressor = [] {
    auto [made, err] = components::NewPoolingZlibCompressor(1, -1, {});
    if (err) Fail("no compressor");
    return std::shared_ptr<components::Compressor>(made);
  }();
  return *compressor;
}

// A posted body as the central server reads it: the host sections by registry key, each read as Section.
template <class Section>
struct PostedHosts {
  std::map<std::string, Section> hosts;
};
template <class Section>
vantrel::Error DecodeField(PostedHosts<Section>& body, const vexo::bson::ElementView& element) {
  if (element.key() == "hosts") return vexo::bson::Read(element, body.hosts);
  return nullptr;
}

// The result packaged, inflated and decoded; a failure of any step breaks the property that a result made from
// decoded input always reaches the central server whole.
template <class Section>
std::map<std::string, Section> PostedHostSections(components::Packageable& result) {
  components::BasicMarsher marshaler;
  auto [body, err] = result.Package(marshaler, SharedCompressor());
  Check(err == nullptr, "a result of decoded input failed to package", err ? err->Error() : "");
  auto [plain, inflateErr] = SharedCompressor().Decompress(body);
  Check(inflateErr == nullptr, "the body does not inflate");
  PostedHosts<Section> posted;
  const vantrel::Error decodeErr = vexo::bson::DecodeRecord(plain, posted);
  Check(decodeErr == nullptr, "the body does not decode", decodeErr ? decodeErr->Error() : "");
  return std::move(posted.hosts);
}

}  // namespace fuzz
