/*
 * Checks how Settings turns the strings in rawSettings into typed values. It covers the key
 * table's defaults when a key is absent or does not parse, and the strict grammars for integers,
 * durations and booleans. It also covers keys whose values must be positive or within bounds, and
 * the two strict parsers for the log file's size and hours. With builds a Settings that holds one
 * raw key, so every other key reads its default.
 */
#include "monitoring-agent/components/settings/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace components {
namespace {

using namespace std::chrono_literals;
using vantrel::Duration;
namespace keys = settings_keys;

Settings With(const std::string& key, const std::string& value) {
  Settings settings;
  settings.rawSettings[key] = value;
  return settings;
}

// The NumCompressors results fit half the argument, rounded down, held at no less than 2: 8 gives
// 4, 3 gives 1 raised to 2, 1 gives 0 raised to 2, and 9 gives 4.
TEST(Settings, DefaultsOfTheKeyTable) {
  const Settings empty;
  EXPECT_EQ(empty.Duration(keys::kDialTimeout), 40s);
  EXPECT_EQ(empty.Duration(keys::kDialWaitTimeout), 20s);
  EXPECT_EQ(empty.Duration(keys::kKrb5RenewInterval), 4h);
  EXPECT_EQ(empty.Duration(keys::kLogNetworkInterval), 5s);
  EXPECT_EQ(empty.Duration(keys::kDbStatsLatencyWarning), 6s);
  EXPECT_EQ(empty.Int(keys::kLogBatchSize), 10);
  EXPECT_EQ(empty.Int(keys::kMaxProfilingEntries), 20);
  EXPECT_EQ(empty.Int(keys::kZlibCompressionLevel), -1);
  EXPECT_TRUE(empty.Bool(keys::kSslRequireValidKZMServerCertificates));
  EXPECT_TRUE(empty.Bool(keys::kSslRequireValidServerCertificates));
  EXPECT_TRUE(empty.Bool(keys::kEnableMunin));
  EXPECT_FALSE(empty.Bool(keys::kUseSslForAllConnections));
  EXPECT_FALSE(empty.Bool(keys::kVexoLogging));
  EXPECT_FALSE(empty.Bool(keys::kHttpPprofEnabled));
  EXPECT_EQ(empty.Text(keys::kHttpPprofHostAddress), "localhost:6060");
  EXPECT_EQ(empty.Text(keys::kHttpProxy), "");
  EXPECT_EQ(empty.Get("logFile"), "");
  EXPECT_FALSE(empty.VexoStats());
  EXPECT_EQ(empty.NumCompressors(8), 4);
  EXPECT_EQ(empty.NumCompressors(3), 2);
  EXPECT_EQ(empty.NumCompressors(1), 2);
  EXPECT_EQ(empty.NumCompressors(9), 4);
}

// Int accepts only an optional sign followed by decimal digits within int64_t. Empty text,
// fractions, hex, underscores, blanks on either side, a lone sign or a value one past either end
// of the range all give the default 99.
TEST(Settings, IntValues) {
  const struct {
    const char* value;
    int64_t expected;
  } cases[] = {
      {"-3", -3},
      {"+7", 7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", 99},
      {"12.0", 99},
      {"0x10", 99},
      {"1_0", 99},
      {"9223372036854775808", 99},
      {"-9223372036854775809", 99},
      {" 5", 99},
      {"5 ", 99},
      {"+", 99},
      {"-", 99},
      {"+-5", 99},
      {"ten", 99},
  };
  for (const auto& c : cases) EXPECT_EQ(With("k", c.value).Int("k", 99), c.expected) << "\"" << c.value << "\"";
  EXPECT_EQ(Settings().Int("absent", 99), 99);
}

// A bare integer counts as seconds. Otherwise the text is a sequence of number-and-unit parts,
// where a fraction may lack digits on one side. Digits below one nanosecond are dropped, so
// "1.0000000001s" is 1s. A bare fraction, a unit-less trailing part, a blank or an upper-case unit
// gives the default. The bare limit 9223372036 is the largest number of whole seconds whose
// nanoseconds fit in int64_t.
TEST(Settings, DurationValues) {
  const Duration def = 77s;
  const struct {
    const char* value;
    Duration expected;
  } cases[] = {
      {"90", 90s},
      {"1m30s", 90s},
      {"-5", -5s},
      {"+5", 5s},
      {"0", 0s},
      {".5s", 500ms},
      {"1.5h", 90min},
      {"1.s", 1s},
      {"-1m", -60s},
      {"+1m", 60s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"0.000000001s", 1ns},
      {"1.0000000001s", 1s},
      {"9223372036", 9223372036s},
      {"-9223372036", -9223372036s},
      {"2562047h", 2562047h},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"", def},
      {"90x", def},
      {"1.5", def},
      {"1h1", def},
      {"s", def},
      {".", def},
      {".s", def},
      {"1..5s", def},
      {"-", def},
      {"1 s", def},
      {"1S", def},
      {"9223372037", def},
      {"2562048h", def},
      {"9223372036854775808ns", def},
      {"99999999999999999999s", def},
      // Two parts of 2^63 each: the sum overflows even the unsigned total.
      {"-9223372036854775808ns9223372036854775808ns", def},
      {"9223372036854775807ns1ns", def},
      {"-9223372036854775807ns1ns", Duration(INT64_MIN)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(With("k", c.value).Duration("k", def), c.expected) << "\"" << c.value << "\"";
  }
}

// Only these exact spellings parse. Each other value is tried with both defaults, proving that
// Bool returns the default it is given instead of a fixed answer.
TEST(Settings, BoolValues) {
  for (const char* value : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(With("k", value).Bool("k", false));
  for (const char* value : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(With("k", value).Bool("k", true));
  for (const char* value : {"", "yes", "no", "tRUE", "on", " true", "2"}) {
    EXPECT_TRUE(With("k", value).Bool("k", true)) << value;
    EXPECT_FALSE(With("k", value).Bool("k", false)) << value;
  }
}

// For logNetworkInterval, dialTimeout and dialWaitTimeout, a parsed value of zero or less is
// replaced by the table's default, while a positive one such as 250ms is kept. An unparsable
// krb5RenewInterval still falls back to 4h.
TEST(Settings, PeriodsThatMustBePositiveTakeTheirDefault) {
  EXPECT_EQ(With("logNetworkInterval", "0").Duration(keys::kLogNetworkInterval), 5s);
  EXPECT_EQ(With("logNetworkInterval", "-1s").Duration(keys::kLogNetworkInterval), 5s);
  EXPECT_EQ(With("logNetworkInterval", "250ms").Duration(keys::kLogNetworkInterval), 250ms);
  EXPECT_EQ(With("dialTimeout", "0").Duration(keys::kDialTimeout), 40s);
  EXPECT_EQ(With("dialWaitTimeout", "-3").Duration(keys::kDialWaitTimeout), 20s);
  // A renewal period of zero or less is meaningful: renewal stops.
  EXPECT_EQ(With("krb5RenewInterval", "0").Duration(keys::kKrb5RenewInterval), 0s);
  EXPECT_EQ(With("krb5RenewInterval", "90x").Duration(keys::kKrb5RenewInterval), 4h);
}

TEST(Settings, CountsOutsideTheirBoundsTakeTheirDefault) {
  // Below zero reaches the shipping worker, which counts it as 0.
  EXPECT_EQ(With("logBatchSize", "-1").Int(keys::kLogBatchSize), -1);
  EXPECT_EQ(With("logBatchSize", "0").Int(keys::kLogBatchSize), 0);
  EXPECT_EQ(With("logBatchSize", "25").Int(keys::kLogBatchSize), 25);
  // maxProfilingEntries is bounded, unlike logBatchSize: a negative count gives its default of 20.
  EXPECT_EQ(With("maxProfilingEntries", "-5").Int(keys::kMaxProfilingEntries), 20);
  EXPECT_EQ(With("zlibCompressionLevel", "9").Int(keys::kZlibCompressionLevel), 9);
  // Levels zlib does not have reach the compression service, which refuses them.
  EXPECT_EQ(With("zlibCompressionLevel", "10").Int(keys::kZlibCompressionLevel), 10);
  EXPECT_EQ(With("zlibCompressionLevel", "-2").Int(keys::kZlibCompressionLevel), -2);
  EXPECT_EQ(With("zlibCompressionLevel", "x").Int(keys::kZlibCompressionLevel), -1);
  // A numCompressors value of zero is kept; a negative or unparsable one gives the computed
  // default, 4 for an argument of 8.
  EXPECT_EQ(With("numCompressors", "6").NumCompressors(8), 6);
  EXPECT_EQ(With("numCompressors", "0").NumCompressors(8), 0);
  EXPECT_EQ(With("numCompressors", "-2").NumCompressors(8), 4);
  EXPECT_EQ(With("numCompressors", "many").NumCompressors(8), 4);
}

// An empty httpPprofHostAddress counts as absent and gives its default. VexoStats is stricter than
// Bool: only the exact text "true" turns it on, so "True" and "1" do not. For enableMunin, "yes"
// does not parse and keeps the default true.
TEST(Settings, TextAndSwitches) {
  EXPECT_EQ(With("httpPprofHostAddress", "").Text(keys::kHttpPprofHostAddress), "localhost:6060");
  EXPECT_EQ(With("httpPprofHostAddress", "0.0.0.0:7070").Text(keys::kHttpPprofHostAddress), "0.0.0.0:7070");
  EXPECT_FALSE(With("vexoStats", "True").VexoStats());
  EXPECT_FALSE(With("vexoStats", "1").VexoStats());
  EXPECT_TRUE(With("vexoStats", "true").VexoStats());
  EXPECT_TRUE(With("enableMunin", "yes").Bool(keys::kEnableMunin));
  EXPECT_FALSE(With("enableMunin", "F").Bool(keys::kEnableMunin));
}

// ParseLogFileSizeBytes returns a value and an error instead of taking a default. It accepts a
// sign and returns negatives without an error, and its error messages quote the input, telling
// invalid text from values out of range.
TEST(Settings, StrictLogFileSize) {
  EXPECT_EQ(ParseLogFileSizeBytes("1048576").value, 1048576);
  EXPECT_EQ(ParseLogFileSizeBytes("-5").value, -5);
  EXPECT_EQ(ParseLogFileSizeBytes("+5").value, 5);
  EXPECT_EQ(ParseLogFileSizeBytes("0").err, nullptr);
  for (const char* bad : {"", "1e3", "1.0", "ten", " 5", "9223372036854775808"}) {
    EXPECT_NE(ParseLogFileSizeBytes(bad).err, nullptr) << "\"" << bad << "\"";
  }
  EXPECT_EQ(ParseLogFileSizeBytes("x1").err->Error(), "invalid integer \"x1\"");
  EXPECT_EQ(ParseLogFileSizeBytes("9223372036854775808").err->Error(), "integer \"9223372036854775808\" out of range");
}

// ParseLogFileDurationHrs reads a decimal number of hours, with fractions and exponents allowed.
// It rejects NaN, infinities, hex floats, unit suffixes and malformed numbers, and magnitudes from
// 2562048 hours up, the first count of hours whose nanoseconds overflow int64_t.
TEST(Settings, StrictLogFileHours) {
  const struct {
    const char* value;
    Duration expected;
  } cases[] = {
      {"0.5", 30min}, {"2", 2h}, {"+2", 2h}, {"-1", -1h}, {"0", 0h}, {".25", 15min}, {"1e0", 1h}, {"2562047", 2562047h},
  };
  for (const auto& c : cases) {
    auto [value, err] = ParseLogFileDurationHrs(c.value);
    EXPECT_EQ(err, nullptr) << c.value;
    EXPECT_EQ(value, c.expected) << c.value;
  }
  for (const char* bad : {"", "NaN", "nan", "inf", "-Inf", "infinity", "0x1p3", "1e300", "2562048", "-2562048", "1h",
                          "1.2.3", ".", "e5", "1e", "+"}) {
    EXPECT_NE(ParseLogFileDurationHrs(bad).err, nullptr) << "\"" << bad << "\"";
  }
}

}  // namespace
}  // namespace components
