// libFuzzer target for the driver's reply parser. Any bytes a server sends must give a parsed reply or a
// protocol error, never a crash or a read past the buffer; a parsed reply's documents are whole and valid, and
// its count matches the bytes. The first input bytes choose the request id the parser expects.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vexo/errors.h"
#include "vexo/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t request_id = 7;
  if (size >= 4) {
    std::memcpy(&request_id, data, 4);
    data += 4;
    size -= 4;
  }
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto [reply, err] = vexo::wire::ParseReply(message, request_id);
  if (err) {
    if (!vexo::IsKind(err, vexo::ErrorKind::kProtocol)) std::abort();
    return 0;
  }
  size_t total = vexo::wire::kHeaderBytes + 20;
  for (const vexo::bson::RawDocument& document : reply.documents) {
    if (document.Validate()) std::abort();
    total += document.bytes().size();
  }
  if (total != message.size()) std::abort();
  return 0;
}
