// One line per request the agent sends to the central server, so that a terminal reads as a live view of what
// the agent sends: the kind of request (named after its URL path), the hosts it is about and its size.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/fake_central_server.h"

namespace testsupport {

// The kind of a request by the path the agent sends it to: "conf", "logout", "agent-log", "discovery-ping",
// "agent-stats", "status-metrics", "munin", "dbstats", "list-databases", "host-logs", "profiler", "top",
// "shard-chunks"; the path itself for any other.
std::string RequestKind(std::string_view path);

// "POST status-metrics host=127.0.0.1:24501 1.2 KiB (6.8 KiB decoded)": the method, the kind, what the body is
// about (the registry keys of its hosts, at most three named; the records of an agent-log batch; the cluster of
// shard chunk counts), the body's size and, when it holds compressed parts, the size of the whole decoded
// document. Ends with a newline.
std::string RequestSummary(const RecordedRequest& request);

}  // namespace testsupport
