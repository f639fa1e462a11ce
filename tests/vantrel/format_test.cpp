/*
 * Checks Sprintf and Format, the printf-style formatter, against exact expected strings. It covers
 * the verbs and flags the code base uses, float and duration text, and Formattable objects. It
 * also covers the %!… markers printed in place of missing, surplus or mismatched arguments. The
 * tests show problems are reported inside the returned text rather than by failing.
 * StandardDurationText has its own table.
 */
#include "vantrel/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vantrel/errors.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Formattable whose three renderings differ, so each result shows whether a verb used String (%v,
// %s), TypeName (%T) or GoString (%#v).
class Payload final : public Formattable {
 public:
  std::string String() const override { return "payload"; }
  std::string TypeName() const override { return "DBStats"; }
  std::string GoString() const override { return "DBStats{hosts: 2}"; }
};

TEST(FormatTest, VerbsTheAgentUses) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Each row pairs the produced text with the wanted text. %.Nd pads digits after the sign (-7
  // gives -0007) and never cuts digits (1234 stays whole), and %05d also pads after the sign. %x
  // on a string prints each byte as two hex digits. %.0f rounds halves to even (0.5→0, 1.5→2,
  // 2.5→2, 3.5→4). %d on a duration gives its nanosecond count.
  const Case cases[] = {
      {Sprintf("%v|%s|%d", "a", std::string("b"), 42), "a|b|42"},
      {Sprintf("%02d:%02d", 7, 5), "07:05"},
      {Sprintf("%.4d", 987), "0987"},
      {Sprintf("%.4d", -7), "-0007"},
      {Sprintf("%.3d", 1234), "1234"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X", 255, 255u), "ff FF"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%.0f %.0f %.0f %.0f", 0.5, 1.5, 2.5, 3.5), "0 2 2 4"},
      {Sprintf("%0.1f", 2.25), "2.2"},
      {Sprintf("%.2f", 1.0 / 3), "0.33"},
      {Sprintf("%18v|", "right"), "             right|"},
      {Sprintf("%-8v|", "left"), "left    |"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%v", 90s), "1m30s"},
      {Sprintf("%s", 1500us), "1.5ms"},
      {Sprintf("%d", 2s), "2000000000"},
      {Sprintf("%v", NewError("boom")), "boom"},
      {Sprintf("%T", NewError("boom")), "PlainError"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%T %T %T %T", 1, int64_t{1}, 1.5, std::string()), "int int64 float64 string"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("%v", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%+d", 5), "+5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, FloatsUnderV) {
  EXPECT_EQ(Sprintf("%v", 1.0), "1");
  EXPECT_EQ(Sprintf("%v", 1.5), "1.5");
  EXPECT_EQ(Sprintf("%v", 0.1), "0.1");
  EXPECT_EQ(Sprintf("%v", 123456.0), "123456");
  // %v uses the shortest digits and switches to exponent form at decimal exponent 6 (1e6) or, as
  // 0.00001 shows, at -5, while 123456.0 still prints plainly.
  EXPECT_EQ(Sprintf("%v", 1e6), "1e+06");
  EXPECT_EQ(Sprintf("%v", 1234567.0), "1.234567e+06");
  EXPECT_EQ(Sprintf("%v", 0.00001), "1e-05");
  EXPECT_EQ(Sprintf("%v", -2.5), "-2.5");
  // NaN and the infinities print fixed words, infinities with an explicit sign, and precision does
  // not apply to them.
  EXPECT_EQ(Sprintf("%v", std::nan("")), "NaN");
  EXPECT_EQ(Sprintf("%v %v", HUGE_VAL, -HUGE_VAL), "+Inf -Inf");
  EXPECT_EQ(Sprintf("%.0f", HUGE_VAL), "+Inf");
}

TEST(FormatTest, ObjectsRenderThemselves) {
  auto shared = std::make_shared<const Payload>();
  EXPECT_EQ(Sprintf("%v %s %T %#v", shared, shared, shared, shared), "payload payload DBStats DBStats{hosts: 2}");
  // A Formattable passed by value, or as a shared_ptr to non-const, renders the same way as a
  // shared_ptr to const.
  Payload local;
  EXPECT_EQ(Sprintf("Received %T packageable", local), "Received DBStats packageable");
  auto mutable_payload = std::make_shared<Payload>();
  EXPECT_EQ(Sprintf("%T", mutable_payload), "DBStats");
}

TEST(FormatTest, MarkersInsteadOfCrashes) {
  // Missing and surplus arguments, unknown verbs, verb/type mismatches, a trailing % and a null
  // argument each yield a marker in the output instead of an exception.
  EXPECT_EQ(Sprintf("%d and %s"), "%!d(MISSING) and %!s(MISSING)");
  EXPECT_EQ(Sprintf("x", 1, "y"), "x%!(EXTRA int=1, string=y)");
  EXPECT_EQ(Sprintf("%z", 3), "%!z(int=3)");
  EXPECT_EQ(Sprintf("%d", "text"), "%!d(string=text)");
  EXPECT_EQ(Sprintf("%s", 7), "%!s(int=7)");
  EXPECT_EQ(Sprintf("%f", 7), "%!f(int=7)");
  EXPECT_EQ(Sprintf("ends with %"), "ends with %!(NOVERB)");
  EXPECT_EQ(Sprintf("%d", nullptr), "%!d(<nil>)");
}

// Run-time text read as a format: directives without arguments print markers, never read memory.
TEST(FormatTest, RunTimeTextAsFormatIsHarmless) {
  const std::string hostile[] = {"%s%s%s%s%s%s", "%n%n%n", "%d %x %p %99999999999d", "%", "%.99999999f",
                                 "%-0+# 12.5q", "\xff%\xc3", std::string("a\0%sb", 5)};
  for (const std::string& text : hostile) {
    // With an empty argument list every directive takes the MISSING path.
    std::string out = Format(text, {});
    EXPECT_FALSE(out.empty()) << text;
    // Bounds the output, so a huge width or precision in the text cannot make it explode.
    EXPECT_LT(out.size(), 200000u);
  }
  EXPECT_EQ(Format("%s%n%d", {}), "%!s(MISSING)%!n(MISSING)%!d(MISSING)");
}

TEST(FormatTest, WidthIsCapped) {
  // A width near a billion is clamped; this only checks that the output stays under 70000 bytes.
  std::string out = Sprintf("%999999999d", 1);
  EXPECT_LE(out.size(), 70000u);
}

TEST(FormatTest, StandardDurationText) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below one second a single unit with a fraction is used. From one minute up, h/m/s parts are
  // printed, and zero minutes and seconds still appear (4h gives 4h0m0s). The int64 extremes must
  // not overflow, and min's magnitude is one nanosecond more than max.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {3300ms, "3.3s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {4h, "4h0m0s"},
      {-1500ms, "-1.5s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(StandardDurationText(c.d), c.want);
}

}  // namespace
}  // namespace vantrel
