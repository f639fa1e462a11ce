#include "vantrel/errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vantrel {
namespace {

TEST(ErrorsTest, StackErrorTextStartsWithMessageAndCallSite) {
  const int line = __LINE__ + 1;
  auto err = NewStackError("Failure %d", 5);
  EXPECT_EQ(err->Message, "Failure 5");
  ASSERT_FALSE(err->Stacktrace.empty());
  EXPECT_EQ(err->Stacktrace[0], Sprintf("at tests/vantrel/errors_test.cpp:%d", line));
  EXPECT_EQ(err->Error().rfind("Failure 5\n\tat tests/vantrel/errors_test.cpp:", 0), 0u) << err->Error();
}

const int kInnerLine = __LINE__ + 1;
__attribute__((noinline)) Error Inner() { return NewStackError("inner"); }
const int kOuterLine = __LINE__ + 2;
__attribute__((noinline)) Error Outer() {
  Error err = Inner();
  asm volatile("");
  return err;
}

TEST(ErrorsTest, CallSitesRunFromCreatorOutward) {
  Error err = Outer();
  const auto* sites = err->CallSites();
  ASSERT_NE(sites, nullptr);
  ASSERT_GE(sites->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_NE((*sites)[i].find("tests/vantrel/errors_test.cpp:"), std::string::npos);
}

// The text that the creator and its caller give.
std::string InnerAndOuterText() {
  return Sprintf("inner\n\tat tests/vantrel/errors_test.cpp:%d\n\tat tests/vantrel/errors_test.cpp:%d\n\tat ",
                 kInnerLine, kOuterLine);
}

TEST(ErrorsTest, CallSitesNameTheCreatorAndItsCallerExactly) {
  Error err = Outer();
  const std::string text = err->Error();
  EXPECT_TRUE(text.starts_with(InnerAndOuterText())) << text;
  EXPECT_EQ(err->Error(), text);
}

// Runs in a process of its own, so no earlier test has built the resolver.
TEST(ErrorsTest, TheResolverIsBuiltWhenTheFirstTextIsReadNotWhenAnErrorIsMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto check = [](bool holds, const char* what) {
          if (holds) return;
          std::fprintf(stderr, "%s\n", what);
          _exit(1);
        };
        Error err = Outer();
        check(!CallSiteResolverBuilt(), "built when the error was made");
        const std::string text = err->Error();
        check(CallSiteResolverBuilt(), "not built when the text was read");
        check(text.starts_with(InnerAndOuterText()), text.c_str());
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

const int kLateLine = __LINE__ + 1;
__attribute__((noinline)) Error MadeLate() { return NewStackError("late"); }

// A child that gives no answer in time is killed: the error names the call of NewStackError, and nothing waits
// longer. In a process of its own, so that no earlier test has the call sites resolved already.
TEST(ErrorsTest, AResolutionPastItsTimeLimitLeavesTheCallOfNewStackError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetCallSiteResolutionTimeLimit(Duration::zero());
        Error err = MadeLate();
        const std::string want = Sprintf("late\n\tat tests/vantrel/errors_test.cpp:%d", kLateLine);
        if (err->Error() != want) {
          std::fprintf(stderr, "%s\n", err->Error().c_str());
          _exit(1);
        }
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Errors with more call sites than the cache keeps (program counters across this program's code): it stays at
// its bound, and the call sites are still resolved.
TEST(ErrorsTest, TheCacheOfResolvedCallSitesStaysBounded) {
  const auto code = reinterpret_cast<uintptr_t>(&InnerAndOuterText);
  std::vector<uintptr_t> programCounters;
  for (uintptr_t offset = 0; offset < 6000; ++offset) programCounters.push_back(code + offset);
  const CallSiteLines sites(std::move(programCounters), std::source_location::current());
  EXPECT_GT(sites.size(), 4096u);
  EXPECT_LE(CachedCallSiteCount(), 4096u);
  EXPECT_TRUE(sites[0].starts_with("at tests/vantrel/errors_test.cpp:")) << sites[0];
}

TEST(ErrorsTest, StackErrorWithoutLinesEndsInTab) {
  StackError err("only", {});
  EXPECT_EQ(err.Error(), "only\n\t");
}

TEST(ErrorsTest, ErrorWithCodeCarriesInnerText) {
  auto err = std::make_shared<ErrorWithCode>(7, NewError("inner"));
  EXPECT_EQ(err->Error(), "inner");
  EXPECT_EQ(err->ErrCode, 7);
}

TEST(ErrorsTest, SentinelsCompareByIdentity) {
  static const Error sentinel = NewError("cancelled");
  Error same = sentinel;
  EXPECT_EQ(same, sentinel);
  EXPECT_NE(NewError("cancelled"), sentinel);
}

TEST(ErrorsTest, StripDirectories) {
  struct Case {
    const char* path;
    int keep;
    const char* want;
  };
  const Case cases[] = {
      {"/a/b/c/d.x", 1, "c/d.x"}, {"/a/b/c/d.x", 2, "b/c/d.x"}, {"/a/b/c/d.x", 5, "a/b/c/d.x"},
      {"/a/b/c/d.x", 0, "d.x"},   {"/a/b/c/d.x", -3, "d.x"},   {"d.x", 3, "d.x"},
      {"/d.x", 1, "d.x"},
      // Paths relative to the tree, as the build writes them: a file one folder below the top keeps its folder.
      {"b/d.x", 2, "b/d.x"},      {"b/d.x", 1, "b/d.x"},       {"a/b/c/d.x", 2, "b/c/d.x"},
      {"b/c/d.x", 2, "b/c/d.x"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripDirectories(c.path, c.keep), c.want) << c.path << " " << c.keep;
}

TEST(ErrorsTest, BareFunctionName) {
  struct Case {
    const char* signature;
    const char* want;
  };
  const Case cases[] = {
      {"void components::OnlineAgent::Run()", "Run"},
      {"int main()", "main"},
      {"virtual void Suite_Test_Test::TestBody()", "TestBody"},
      {"components::OnlineAgent::OnlineAgent(int)", "OnlineAgent"},
      {"std::vector<int> ns::Collect(const std::map<int, int>&) const", "Collect"},
      {"void ns::Run()::<lambda()>", "Run"},
      {"ns::Outer(int)::<lambda(int)>::<lambda()>", "Outer"},
      {"void ns::Apply(T) [with T = int]", "Apply"},
      {"static ns::Worker* ns::Worker::Start(std::function<void()>)", "Start"},
      {"bool ns::Less::operator()(int, int) const", "operator()"},
      {"Run", "Run"},
  };
  for (const Case& c : cases) EXPECT_EQ(BareFunctionName(c.signature), c.want) << c.signature;
}

}  // namespace
}  // namespace vantrel
