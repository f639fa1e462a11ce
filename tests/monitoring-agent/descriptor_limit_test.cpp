// The built agent raises its soft descriptor limit to the hard one at start and says once which limit is in force.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/monitoring-agent/agent_fixture.h"

namespace agente2e {
namespace {

// The soft and the hard limit of the "Max open files" line of /proc/PID/limits.
std::pair<std::string, std::string> OpenFilesLimits(pid_t pid) {
  constexpr std::string_view kName = "Max open files";
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with(kName)) continue;
    std::istringstream values(line.substr(kName.size()));
    std::pair<std::string, std::string> found;
    values >> found.first >> found.second;
    return found;
  }
  return {};
}

TEST_F(AgentEndToEnd, StartedWithASoftDescriptorLimitBelowTheHardOneRunsAtTheHardOne) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 4096) GTEST_SKIP() << "this process's hard descriptor limit is below 4096";
  // The soft limit goes down first: a hard limit below the soft one is refused.
  launcher_ = {"/bin/sh", "-c", R"(ulimit -S -n 1024 && ulimit -H -n 4096 && exec "$@")", "sh"};
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitFetches(1));
  EXPECT_EQ(OpenFilesLimits(agent->Pid()), std::make_pair(std::string("4096"), std::string("4096")));
  ASSERT_EQ(Stop(*agent), 0);
  const std::vector<std::string> logged = agent->StderrLinesContaining("Open file descriptor limit:");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("] [agent.info] "), std::string::npos) << logged[0];
  EXPECT_TRUE(logged[0].ends_with("Open file descriptor limit: 4096")) << logged[0];
}

}  // namespace
}  // namespace agente2e
