// libFuzzer target for the typed settings values: integers, durations, booleans and the strict log-file limits.
// The input holds two texts separated by a line feed. Any text must be parsed or refused without a crash or a
// sanitizer report, and:
// - an integer prints back to the same number, and the strict size limit agrees with the integer rule;
// - a duration's standard text parses back to the same duration;
// - unit texts add up: "1m" then "30s" reads as their sum, or is refused exactly when the sum overflows, and a
//   leading "-" negates;
// - the number of hours keeps its sign.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/format.h"

namespace {

using namespace components;

void CheckInteger(std::string_view text) {
  const std::optional<int64_t> value = ParseSettingInt(text);
  auto [size, sizeErr] = ParseLogFileSizeBytes(text);
  if (!value) {
    fuzz::Check(sizeErr != nullptr, "the strict size limit took what the integer rule refuses");
    return;
  }
  fuzz::Check(ParseSettingInt(vantrel::Sprintf("%d", *value)) == value, "an integer does not print back");
  fuzz::Check(!sizeErr && size == *value, "the strict size limit disagrees with the integer rule");
  const std::optional<vantrel::Duration> seconds = ParseSettingDuration(text);
  const bool fits = *value <= INT64_MAX / 1000000000 && *value >= INT64_MIN / 1000000000;
  fuzz::Check(fits ? seconds == vantrel::Duration(*value * 1000000000) : !seconds.has_value(),
              "a whole number is not that many seconds");
}

void CheckDuration(std::string_view text) {
  const std::optional<vantrel::Duration> value = ParseSettingDuration(text);
  if (!value) return;
  fuzz::Check(ParseSettingDuration(vantrel::StandardDurationText(*value)) == value,
              "a duration's standard text does not parse back");
}

// The magnitude of a text of units without a sign, read through its negation so that it may reach 2^63; none
// for any other text.
std::optional<__int128> UnitTextMagnitude(std::string_view text) {
  if (text.empty() || text.front() == '+' || text.front() == '-' || ParseSettingInt(text)) return std::nullopt;
  const std::optional<vantrel::Duration> negated = ParseSettingDuration("-" + std::string(text));
  if (!negated) return std::nullopt;
  return -static_cast<__int128>(negated->count());
}

void CheckSum(std::string_view first, std::string_view second) {
  const std::optional<__int128> a = UnitTextMagnitude(first);
  const std::optional<__int128> b = UnitTextMagnitude(second);
  if (!a || !b) return;
  const __int128 sum = *a + *b;
  const std::string joined = std::string(first) + std::string(second);
  const std::optional<vantrel::Duration> added = ParseSettingDuration(joined);
  if (sum > INT64_MAX) {
    fuzz::Check(!added.has_value(), "an overflowing sum of durations was taken", joined);
  } else {
    fuzz::Check(added == vantrel::Duration(static_cast<int64_t>(sum)), "durations do not add up", joined);
  }
  const std::optional<vantrel::Duration> negated = ParseSettingDuration("-" + joined);
  if (-sum < INT64_MIN) {
    fuzz::Check(!negated.has_value(), "an overflowing negative duration was taken", joined);
  } else {
    fuzz::Check(negated == vantrel::Duration(static_cast<int64_t>(-sum)), "a leading minus does not negate", joined);
  }
}

void CheckHours(std::string_view text) {
  auto [age, err] = ParseLogFileDurationHrs(text);
  if (err) return;
  if (text.starts_with('-')) {
    fuzz::Check(age <= vantrel::Duration(0), "negative hours give a positive age");
  } else {
    fuzz::Check(age >= vantrel::Duration(0), "hours give a negative age");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto texts = fuzz::SplitInput(input, '\n', 2);
  for (std::string_view text : texts) {
    CheckInteger(text);
    CheckDuration(text);
    CheckHours(text);
    (void)ParseSettingBool(text);
  }
  if (texts.size() == 2) CheckSum(texts[0], texts[1]);
  return 0;
}
