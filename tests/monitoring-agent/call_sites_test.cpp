// The call sites an error prints: every call instruction of the agent's own program, read by our debug
// information reader, against binutils' addr2line and llvm-symbolizer.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tests/support/agent_process.h"
#include "tests/support/source_positions.h"
#include "vantrel/errors.h"
#include "vantrel/worker_substrate.h"

namespace testsupport {
namespace {

TEST(CallSitesTest, EveryCallInstructionOfTheAgentReadsAsTheReferencesReadIt) {
  const std::string program = AgentBinary();
  const std::vector<uint64_t> allCalls = CallInstructionEnds(program);
  ASSERT_GT(allCalls.size(), 10000u);
  // Every call of the plain build; the sanitizers' instrumentation has ten times as many, of which an even
  // share keeps the time of the test.
  constexpr size_t kMostCalls = 40000;
  const size_t stride = (allCalls.size() + kMostCalls - 1) / kMostCalls;
  std::vector<uint64_t> calls;
  for (size_t i = 0; i < allCalls.size(); i += stride) calls.push_back(allCalls[i]);
  const PositionComparison comparison = ComparePositions(calls, ReferencePositions(program, calls),
                                                         LlvmReferencePositions(program, calls),
                                                         ReaderPositions(program, calls));
  std::cout << comparison.Summary() << "\n" << PositionComparison::First(comparison.disagreements);
  EXPECT_TRUE(comparison.ownDifferences.empty()) << PositionComparison::First(comparison.ownDifferences);
  EXPECT_GT(comparison.withPositions, comparison.compared * 9 / 10);
  EXPECT_GT(comparison.withInlinedCalls, comparison.compared / 4);
}

// Paths are relative to the tree, so the same source prints the same call sites wherever it was built.
TEST(CallSitesTest, TheAgentHoldsNoPathOfTheMachineItWasBuiltOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own tables name headers by the paths they were included by";
#endif
  std::ifstream file(AgentBinary(), std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), 1000000u);
  for (const std::string path : {AGENT_SOURCE_DIR, AGENT_BINARY_DIR}) {
    EXPECT_EQ(image.find(path), std::string::npos) << path;
  }
}

// A file one folder below the top is named from the top, not from the folder the tree was checked out in.
TEST(CallSitesTest, AnErrorMadeOneFolderBelowTheTopNamesItsFileFromTheTop) {
  const vantrel::Error err = vantrel::detail::WorkerStartError("call-sites", EAGAIN);
  const std::vector<std::string>* sites = err->CallSites();
  ASSERT_NE(sites, nullptr);
  ASSERT_FALSE(sites->empty());
  EXPECT_TRUE(sites->front().starts_with("at vantrel/worker.cpp:")) << sites->front();
}

}  // namespace
}  // namespace testsupport
