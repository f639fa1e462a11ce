// libFuzzer target for the formatter with a run-time text as the format, as log calls use error texts, server
// messages and driver lines. The first input byte chooses how many of the sample arguments (one of every kind)
// the call gets; the rest is the format. Any format must be applied without a crash, a sanitizer report or a
// read of an argument that was not given, and its output stays within what the widths can produce.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "vantrel/errors.h"
#include "vantrel/format.h"

namespace {

class Sample final : public vantrel::Formattable {
 public:
  std::string String() const override { return "sample %d text"; }
  std::string TypeName() const override { return "Sample"; }
  std::string GoString() const override { return "Sample{%v}"; }
};

const std::vector<vantrel::Arg>& SampleArguments() {
  static const auto* arguments = new std::vector<vantrel::Arg>{
      vantrel::Arg(int64_t{-42}),
      vantrel::Arg(std::numeric_limits<int64_t>::min()),
      vantrel::Arg(std::numeric_limits<uint64_t>::max()),
      vantrel::Arg(3.25),
      vantrel::Arg(std::numeric_limits<double>::quiet_NaN()),
      vantrel::Arg(-std::numeric_limits<double>::infinity()),
      vantrel::Arg(1e308),
      vantrel::Arg(true),
      vantrel::Arg("text with %s and \xC3\xA9"),
      vantrel::Arg(std::string()),
      vantrel::Arg(std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())),
      vantrel::Arg(std::chrono::milliseconds(1500)),
      vantrel::Arg(vantrel::WallTime(std::chrono::seconds(1500000000))),
      vantrel::Arg(vantrel::NewError("error %x text")),
      vantrel::Arg(vantrel::Error()),
      vantrel::Arg(std::shared_ptr<const vantrel::Formattable>(std::make_shared<const Sample>())),
      vantrel::Arg(nullptr),
      vantrel::Arg('%'),
  };
  return *arguments;
}

// The widest text one directive can give: a width or precision of at most 2^16, plus the longest value text.
constexpr size_t kMaxDirectiveBytes = (size_t{1} << 16) + 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<vantrel::Arg>& samples = SampleArguments();
  const size_t count = data[0] % (samples.size() + 1);
  const std::string_view format(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::span<const vantrel::Arg> arguments(samples.data(), count);

  const std::string text = vantrel::Format(format, arguments);
  fuzz::Check(text.size() <= (format.size() + count + 1) * kMaxDirectiveBytes, "output beyond what widths allow");
  // A logged error: the format and the error text joined, then read as one format.
  const std::string joined = vantrel::Sprintf("%v\n%v", "Failure: %v", std::string(format));
  (void)vantrel::Format(joined, arguments);
  return 0;
}
