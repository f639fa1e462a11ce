// The source revision the agent reports follows the checked-out commit: the built agent against the source tree,
// and the build step that writes the revision header against scratch repositories.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::AgentSandbox;
using testsupport::FinishedRun;
using testsupport::RunToEnd;

// An empty value makes SourceTreeCommit report none, and RevisionHeaderTest then skips every case.
const std::string kGit = AGENT_GIT_EXECUTABLE;
// The revision expected whenever no commit can be found: forty zero digits, the same length as the
// text Generate cuts from the header.
const std::string kZeros(40, '0');

// git in dir, committing under a test identity whatever the user's configuration says.
FinishedRun Git(const std::string& dir, std::vector<std::string> args) {
  // The -c settings come before the subcommand, so they override global and repository
  // configuration for this one run only; without them a commit could stop on a missing identity or
  // on signing.
  std::vector<std::string> all = {"-C", dir, "-c", "user.name=agent test", "-c", "user.email=agent@example.test",
                                  "-c", "commit.gpgsign=false"};
  all.insert(all.end(), args.begin(), args.end());
  return RunToEnd(kGit, all);
}

std::string Head(const std::string& dir) {
  const FinishedRun run = Git(dir, {"rev-parse", "HEAD"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  // Only the first line is kept, so the trailing line feed cannot spoil comparisons with the
  // header's revision.
  return run.Out.substr(0, run.Out.find('\n'));
}

// The commit checked out in the agent's source tree; none when the tree has no history to ask.
std::optional<std::string> SourceTreeCommit() {
  if (kGit.empty()) return std::nullopt;
  // git reports the top of whatever repository encloses the directory, even when the source tree
  // is an unpacked copy inside some other checkout; only when that top is the source directory
  // itself is HEAD the agent's commit.
  const FinishedRun run = Git(AGENT_SOURCE_DIR, {"rev-parse", "--show-toplevel"});
  std::error_code ignored;
  // With an error code, fs::equivalent yields false when either path is missing, so an empty or
  // odd answer from git also counts as no history.
  if (run.Status != 0 || !fs::equivalent(run.Out.substr(0, run.Out.find('\n')), AGENT_SOURCE_DIR, ignored)) {
    return std::nullopt;
  }
  return Head(AGENT_SOURCE_DIR);
}

TEST(SourceRevision, VersionReportsTheCommitCheckedOutInTheSourceTree) {
  const std::optional<std::string> commit = SourceTreeCommit();
  if (!commit) GTEST_SKIP() << "the source tree has no git history";
  const FinishedRun run = RunToEnd(testsupport::AgentBinary(), {"-version"});
  EXPECT_EQ(run.Status, 0);
  // The version output must end with a space, the full commit and a line feed, so an abbreviated
  // hash would fail.
  EXPECT_TRUE(run.Out.ends_with(" " + *commit + "\n")) << run.Out << "checked out: " << *commit;
}

class RevisionHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp skips the test body too.
    if (kGit.empty()) GTEST_SKIP() << "no git";
    // An empty Dir means the sandbox could not be created; MakeDir and Header would then build
    // paths under the root directory.
    ASSERT_FALSE(sandbox_.Dir().empty());
  }

  std::string MakeDir(const std::string& name) const {
    const std::string dir = sandbox_.Dir() + "/" + name;
    fs::create_directories(dir);
    return dir;
  }

  // Runs the build step for a source tree; the revision the header then holds.
  std::string Generate(const std::string& sourceDir, const std::string& git = kGit) const {
    // Runs the script in cmake's script mode (-P) with the tree, the header path and the git
    // program as definitions; a failed run is recorded, and the header is still read.
    const FinishedRun run = RunToEnd(AGENT_CMAKE_COMMAND, {"-DSOURCE_DIR=" + sourceDir, "-DOUTPUT=" + Header(),
                                                           "-DGIT_EXECUTABLE=" + git,
                                                           "-P", std::string(AGENT_SOURCE_DIR) +
                                                                     "/monitoring-agent/source_revision.cmake"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    const std::string text = testsupport::ReadExistingFile(Header());
    const std::string prefix = "#define AGENT_SOURCE_REVISION \"";
    const size_t at = text.find(prefix);
    // A header without the define yields a text that no revision can equal, so the caller's
    // comparison fails and shows the header.
    if (at == std::string::npos) return "<no revision in " + text + ">";
    return text.substr(at + prefix.size(), 40);
  }

  std::string Header() const { return sandbox_.Dir() + "/agent_source_revision.h"; }

  AgentSandbox sandbox_;
};

TEST_F(RevisionHeaderTest, FollowsTheCommitAndIsRewrittenOnlyWhenItChanges) {
  const std::string tree = MakeDir("tree");
  ASSERT_EQ(Git(tree, {"init", "-q"}).Status, 0);
  EXPECT_EQ(Generate(tree), kZeros) << "a checkout without commits";

  ASSERT_EQ(Git(tree, {"commit", "-q", "--allow-empty", "-m", "first"}).Status, 0);
  EXPECT_EQ(Generate(tree), Head(tree));

  // Unchanged, the header keeps its time stamp, so nothing that includes it is rebuilt.
  const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  // Moving the time stamp a year back makes any rewrite visible, even one that falls within the
  // file system's time resolution.
  fs::last_write_time(Header(), longAgo);
  const std::string first = Generate(tree);
  EXPECT_EQ(fs::last_write_time(Header()), longAgo);

  ASSERT_EQ(Git(tree, {"commit", "-q", "--allow-empty", "-m", "second"}).Status, 0);
  const std::string second = Generate(tree);
  EXPECT_NE(second, first);
  EXPECT_EQ(second, Head(tree));
  EXPECT_NE(fs::last_write_time(Header()), longAgo);
}

TEST_F(RevisionHeaderTest, ATreeWithoutItsHistoryReportsZeros) {
  const std::string checkout = MakeDir("checkout");
  ASSERT_EQ(Git(checkout, {"init", "-q"}).Status, 0);
  ASSERT_EQ(Git(checkout, {"commit", "-q", "--allow-empty", "-m", "first"}).Status, 0);
  // Each case uses a git that cannot report the checkout's commit for its directory: a directory
  // outside any repository, a directory nested inside one, an empty git, and cmake's not-found
  // value.
  const struct {
    const char* name;
    std::string dir;
    std::string git;
  } cases[] = {
      {"not a checkout", MakeDir("plain"), kGit},
      {"unpacked inside another checkout", MakeDir("checkout/unpacked"), kGit},
      {"no git", checkout, ""},
      {"git not found", checkout, "GIT_EXECUTABLE-NOTFOUND"},
  };
  for (const auto& c : cases) {
    // Regenerating the real commit first means a zeros result proves that this case rewrote the
    // header, not that a previous case left zeros behind.
    Generate(checkout);
    EXPECT_EQ(Generate(c.dir, c.git), kZeros) << c.name;
  }
}

}  // namespace
