// libFuzzer target for what the rolling log file reads back from the disk: the JSON state file, its RFC 3339
// time, and the names of rotated files. Runs in UTC. Any content or name must be read or refused without a crash
// or a sanitizer report, and:
// - a start time read from a state file is written and read back as the same time;
// - a rotated file named for a time and serial that a name gave reads back as that time and serial.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "vantrel/rolling_file_appender/rotated_logs.h"
#include "vantrel/rolling_file_appender/rotation_state.h"

namespace {

using namespace vantrel;

// Years 1 to 9999 in UTC: the times the four-digit year of the state file can hold.
bool Writable(const Timestamp& time) {
  return time.Seconds >= kZeroTime.Seconds && time.Seconds < UtcSeconds(10000, 1, 1, 0, 0, 0);
}

void CheckTime(const Timestamp& time) {
  if (!Writable(time)) return;
  auto [content, encodeErr] = EncodeState(time);
  fuzz::Check(encodeErr == nullptr, "a start time that does not encode");
  auto [again, decodeErr] = DecodeState(content);
  fuzz::Check(decodeErr == nullptr && again.has_value() && again->Seconds == time.Seconds &&
                  again->Nanos == time.Nanos,
              "a start time written and read back differs");
}

void CheckRotatedName(const std::string& name) {
  auto [rotation, err] = extractRotationTimeFromFilename(name);
  if (err) return;
  // The names rotation writes have years of four digits.
  if (rotation.Time.Seconds < UtcSeconds(1000, 1, 1, 0, 0, 0)) return;
  const std::string written = rotatedFilename("/var/log/agent.log", rotation.Time, rotation.Serial);
  auto [again, againErr] = extractRotationTimeFromFilename(written);
  fuzz::Check(againErr == nullptr && again.Time.Seconds == rotation.Time.Seconds &&
                  again.Serial == (rotation.Serial > 0 ? rotation.Serial : 0),
              "a rotated name written for a time and serial reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [state, err] = DecodeState(input);
  if (!err && state) CheckTime(*state);
  auto [time, timeErr] = ParseRfc3339(input);
  if (!timeErr) CheckTime(time);
  CheckRotatedName(std::string(input));
  return 0;
}
