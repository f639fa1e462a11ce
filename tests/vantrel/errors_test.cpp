#include "vantrel/errors.h"

#include <gtest/gtest.h>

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

__attribute__((noinline)) Error Inner() { return NewStackError("inner"); }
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
      {"b/d.x", 2, "d.x"},        {"/a/b/c/d.x", 0, "d.x"},     {"/a/b/c/d.x", -3, "d.x"},
      {"d.x", 3, "d.x"},          {"/d.x", 1, "d.x"},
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
