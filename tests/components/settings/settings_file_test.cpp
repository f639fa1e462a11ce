/*
 * Runs readConfig over a table in which each case gives the settings text, the map it must yield
 * and the exact writes to standard error. RecordingWriter keeps each write as its own element, so
 * the table can require one report per line without `=` and none for skipped lines. A second test
 * turns every line feed into a carriage return and line feed and requires the same map from both
 * texts.
 */
#include "monitoring-agent/components/settings/settings_file.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace components {
namespace {

// Keeps every write apart, so a test sees how many writes a report took.
class RecordingWriter final : public vantrel::StringWriter {
 public:
  vantrel::Error Sync() override { return nullptr; }
  // Keeps each call's text as one element and reports the whole length as written with no error,
  // so readConfig never sees a failed write.
  vantrel::Result<int64_t> WriteString(std::string_view text) override {
    writes.emplace_back(text);
    return {static_cast<int64_t>(text.size()), nullptr};
  }
  std::vector<std::string> writes;
};

using Map = std::map<std::string, std::string>;

// One row of the table; name becomes the suffix of the test's name through the lambda at the end
// of the instantiation, so each name must be unique and fit gtest's naming rules.
struct SyntaxCase {
  std::string name;
  std::string file;
  Map expected;
  std::vector<std::string> standardError;
};

class SettingsFileSyntax : public testing::TestWithParam<SyntaxCase> {};

// Both the map and the list of writes are compared, so a case that gives the right map but reports
// too much or too little still fails.
TEST_P(SettingsFileSyntax, GivesTheMapAndTheReports) {
  const SyntaxCase& c = GetParam();
  RecordingWriter standardError;
  EXPECT_EQ(readConfig(c.file, standardError), c.expected);
  EXPECT_EQ(standardError.writes, c.standardError);
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// The report expected for a line without `=`: the line without its line ending, with any carriage
// return removed, followed by one line feed, all in a single write.
std::string Report(const std::string& line) { return "Did not find delimiter `=` in line: `" + line + "`\n"; }

// The length cases fix the limit: "a=" plus kMaxSettingsLineBytes - 2 bytes is exactly
// kMaxSettingsLineBytes and is kept. One byte more, or a carriage return before the line feed,
// ends the reading at that line. Pairs read before it stay in the map, while later lines give
// neither pairs nor reports.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFileSyntax,
    testing::Values(
        SyntaxCase{"Empty", "", {}, {}},
        SyntaxCase{"LineFeeds", "a=1\nb=2\n", {{"a", "1"}, {"b", "2"}}, {}},
        SyntaxCase{"CarriageReturnLineFeeds", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}, {}},
        SyntaxCase{"LastLineWithoutLineFeed", "a=1\nb=2\r", {{"a", "1"}, {"b", "2"}}, {}},
        SyntaxCase{"BlanksAroundTheEqualsSignDropped", "  key \t=  some value  \n", {{"key", "some value"}}, {}},
        SyntaxCase{"FurtherEqualsSignsStayInTheValue", "url = http://x/?a=b=c\n", {{"url", "http://x/?a=b=c"}}, {}},
        SyntaxCase{"HashInTheValueIsKept", "a=b # not a comment\n", {{"a", "b # not a comment"}}, {}},
        SyntaxCase{"CommentAndEmptyLinesSkipped", "#a=1\n\n#\nb=2\n\r\n", {{"b", "2"}}, {}},
        SyntaxCase{"IndentedNoteWithoutEqualsIsReported", "  # a note\nb=2\n", {{"b", "2"}}, {Report("  # a note")}},
        SyntaxCase{"IndentedNoteWithEqualsIsAKey", "  # k = v\n", {{"# k", "v"}}, {}},
        SyntaxCase{"BlankLineIsReported", "   \n", {}, {Report("   ")}},
        SyntaxCase{"EachBadLineIsOneWrite",
                   "first\na=1\r\nsecond line\r\n",
                   {{"a", "1"}},
                   {Report("first"), Report("second line")}},
        SyntaxCase{"LaterDuplicateWins", "a=1\nb=2\na=3\n", {{"a", "3"}, {"b", "2"}}, {}},
        SyntaxCase{"KeysAreCaseSensitive", "Key=1\nkey=2\n", {{"Key", "1"}, {"key", "2"}}, {}},
        SyntaxCase{"LineStartingWithEqualsHasTheEmptyKey", "=v\n", {{"", "v"}}, {}},
        SyntaxCase{"EmptyValue", "httpProxy=\n", {{"httpProxy", ""}}, {}},
        SyntaxCase{"UnicodeWhiteSpaceTrimmed",
                   "\xC2\xA0key\xE3\x80\x80=\xE2\x80\x89value\xC2\x85\xE2\x80\xA8\n",
                   {{"key", "value"}},
                   {}},
        SyntaxCase{"InvalidOrStrayBytesAreNotWhiteSpace",
                   "\xC0\xA0k=v\x85\n",
                   {{"\xC0\xA0k", "v\x85"}},
                   {}},
        SyntaxCase{"WhiteSpaceInsideKeptAsItIs", "a b = c\td\n", {{"a b", "c\td"}}, {}},
        SyntaxCase{"LongLineEndsTheReadingSilently",
                   "a=1\nb=" + Repeat('x', 70000) + "\nno delimiter\nc=3\n",
                   {{"a", "1"}},
                   {}},
        SyntaxCase{"LineOfTheLongestLengthIsKept",
                   "a=" + Repeat('x', kMaxSettingsLineBytes - 2) + "\nb=2\n",
                   {{"a", Repeat('x', kMaxSettingsLineBytes - 2)}, {"b", "2"}},
                   {}},
        SyntaxCase{"LineOneByteTooLongEndsTheReading",
                   "a=" + Repeat('x', kMaxSettingsLineBytes - 1) + "\nb=2\n",
                   {},
                   {}},
        SyntaxCase{"CarriageReturnCountsTowardsTheLength",
                   "a=" + Repeat('x', kMaxSettingsLineBytes - 2) + "\r\nb=2\r\n",
                   {},
                   {}},
        SyntaxCase{"LastLineOfTheLongestLengthWithoutLineFeed",
                   "b=2\na=" + Repeat('x', kMaxSettingsLineBytes - 2),
                   {{"a", Repeat('x', kMaxSettingsLineBytes - 2)}, {"b", "2"}},
                   {}}),
    [](const testing::TestParamInfo<SyntaxCase>& info) { return info.param.name; });

// Builds the second text by putting a carriage return before each line feed. Both reads share one
// writer, so an empty list of writes shows that neither read reported a line; "# note" starts at
// the first column and counts as a comment.
TEST(SettingsFile, CarriageReturnLineFeedsGiveTheSameValuesAsLineFeeds) {
  const std::string withFeeds = "kzmBaseUrl = https://central.test/ \nkzmGroupId=g1\n# note\nlogFile=/var/log/a.log\n";
  std::string withReturns;
  for (const char c : withFeeds) {
    if (c == '\n') withReturns += '\r';
    withReturns += c;
  }
  RecordingWriter standardError;
  EXPECT_EQ(readConfig(withReturns, standardError), readConfig(withFeeds, standardError));
  EXPECT_TRUE(standardError.writes.empty());
}

}  // namespace
}  // namespace components
