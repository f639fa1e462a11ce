// The agent identity the agent-log tests ship records under; their expected documents carry these values.
#pragma once

#include <string>

#include "monitoring-agent/components/settings/agent_params.h"

namespace testsupport {

inline components::AgentParams AgentLogIdentity() {
  components::AgentParams params;
  params.RuntimeVersion = "gcc 12.2.0, C++ 202002";
  params.GroupId = "group1";
  params.Key = "api-key";
  params.Hostname = "host";
  params.FullHostname = "host.example.net";
  params.Version = std::string(components::kAgentVersion);
  params.SessionKey = "0123456789abcdef0123456789abcdef";
  return params;
}

}  // namespace testsupport
