// libFuzzer target for the request heads the profiling endpoint reads from any client that connects. Any head
// must be answered without a crash or a sanitizer report, with one of the endpoint's statuses, and with a page
// only for a GET of one of its paths.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "monitoring-agent/components/process/profiling_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const components::ProfilingPage page = components::AnswerRequestHead(head, nullptr);
  fuzz::Check(page.Status == 200 || page.Status == 400 || page.Status == 404 || page.Status == 405,
              "a status the endpoint does not answer with");
  fuzz::Check(page.Status != 200 || head.starts_with("GET "), "a page for a method other than GET");
  return 0;
}
